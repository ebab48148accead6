/* encrypt_file: encrypt a file on the token with a key the token makes,
 * then decrypt it again.
 *
 *   encrypt_file PIN_FILE INPUT OUTPUT BACK
 *
 * Opens the token, logs in with the PIN from PIN_FILE, lets the token
 * generate an AES-128 working key, encrypts INPUT into OUTPUT in CBC mode
 * with the library's padding, decrypts OUTPUT into BACK (which then equals
 * INPUT), destroys the key and closes the module. The key never leaves the
 * token. The token is found in $SECMODULE_DEVICE_DIR (else /run/secmodule). */
#include <stdio.h>

#include "example_session.h"

/* Data goes to the token in pieces whose length is a multiple of 16; the
 * library cuts them into its 2032-byte chunks itself. */
#define PIECE 4064

/* The update and final calls of one direction: encrypt and decrypt have the
 * same shape. */
typedef uint16_t(SM_CALL* UpdateCall)(uint32_t, const uint8_t*, uint32_t, uint8_t*);
typedef uint16_t(SM_CALL* FinalCall)(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);

/* Prints a failed call with the status's name and returns 1. */
static int Failed(const char* call, uint16_t status) {
  fprintf(stderr, "%s failed: status 0x%04X (%s)\n", call, (unsigned)status, Name(status));
  return 1;
}

/* Streams `in` through the token into `out`: every full piece by an update
 * call, the last piece (possibly empty) by the final call with padding on. */
static int Stream(uint32_t module, UpdateCall update, FinalCall final, FILE* in, FILE* out) {
  static uint8_t input[PIECE];
  static uint8_t output[PIECE + 16]; /* the final call may add 16 bytes of padding */
  uint32_t written = 0;
  uint16_t status;
  int next;
  size_t n;
  for (;;) {
    n = fread(input, 1, PIECE, in);
    /* A full piece is the last one when nothing follows it. */
    next = n == PIECE ? fgetc(in) : EOF;
    if (next == EOF) break;
    ungetc(next, in);
    status = update(module, input, PIECE, output);
    if (status != SM_OK) return Failed("update", status);
    fwrite(output, 1, PIECE, out);
  }
  status = final(module, input, (uint32_t)n, output, 1, &written);
  if (status != SM_OK) return Failed("final", status);
  fwrite(output, 1, written, out);
  return ferror(in) || ferror(out);
}

/* Opens `inPath` and `outPath` and streams one into the other. */
static int StreamFile(uint32_t module, UpdateCall update, FinalCall final, const char* inPath, const char* outPath) {
  int failed = 1;
  FILE* in = fopen(inPath, "rb");
  FILE* out = fopen(outPath, "wb");
  if (in == NULL || out == NULL) {
    perror(in == NULL ? inPath : outPath);
  } else {
    failed = Stream(module, update, final, in, out);
  }
  if (in != NULL) fclose(in);
  if (out != NULL && fclose(out) != 0) failed = 1;
  return failed;
}

int main(int argc, char** argv) {
  uint32_t module = 0;
  uint32_t key = 0;
  uint16_t status;
  int failed = 1;
  if (argc != 5) {
    fprintf(stderr, "usage: %s PIN_FILE INPUT OUTPUT BACK\n", argv[0]);
    return 2;
  }
  if (OpenAndLogIn(argv[1], &module) != 0) return 1;

  if ((status = SM_GenerateKey(module, SM_FAMILY_AES128, &key)) != SM_OK) {
    Failed("SM_GenerateKey", status);
  } else {
    printf("generated AES-128 working key 0x%04lX\n", (unsigned long)key);
    if ((status = SM_EncryptInit(module, key, SM_CIPHER_CBC)) != SM_OK) {
      Failed("SM_EncryptInit", status);
    } else if (StreamFile(module, SM_EncryptUpdate, SM_EncryptFinal, argv[2], argv[3]) == 0) {
      printf("encrypted %s into %s\n", argv[2], argv[3]);
      if ((status = SM_DecryptInit(module, key, SM_CIPHER_CBC)) != SM_OK) {
        Failed("SM_DecryptInit", status);
      } else if (StreamFile(module, SM_DecryptUpdate, SM_DecryptFinal, argv[3], argv[4]) == 0) {
        printf("decrypted %s into %s\n", argv[3], argv[4]);
        failed = 0;
      }
    }
    status = SM_DestroyKey(module, key);
    if (status != SM_OK) failed = Failed("SM_DestroyKey", status);
  }
  SM_Logout(module);
  SM_CloseSecModule(module);
  return failed;
}
