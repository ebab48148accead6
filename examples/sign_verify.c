/* sign_verify: sign a message with an RSA key the token makes, and verify
 * the signature.
 *
 *   sign_verify PIN_FILE
 *
 * Logs in with the PIN from PIN_FILE, lets the token generate an RSA-1024
 * key pair, signs a message with the private key (SM_Signature: MD5 on the
 * host, the private-key operation on the token), verifies the signature
 * with the public key, shows that a changed message does not verify, and
 * destroys the pair. Exits 0 when both answers are the expected ones. */
#include <stdio.h>
#include <string.h>

#include "example_session.h"

int main(int argc, char** argv) {
  char message[] = "pay 100 to account 12345";
  uint8_t signature[128];
  uint32_t module = 0;
  uint32_t publicKey = 0;
  uint32_t privateKey = 0;
  uint16_t status;
  int failed = 1;
  if (argc != 2) {
    fprintf(stderr, "usage: %s PIN_FILE\n", argv[0]);
    return 2;
  }
  if (OpenAndLogIn(argv[1], &module) != 0) return 1;

  status = SM_GenerateKeyPair(module, &publicKey, &privateKey);
  if (status != SM_OK) {
    fprintf(stderr, "SM_GenerateKeyPair failed: status 0x%04X (%s)\n", (unsigned)status, Name(status));
  } else {
    printf("key pair: public key 0x%04lX, private key 0x%04lX\n", (unsigned long)publicKey,
           (unsigned long)privateKey);
    status = SM_Signature(module, privateKey, (const uint8_t*)message, (uint32_t)strlen(message), signature);
    if (status != SM_OK) {
      fprintf(stderr, "SM_Signature failed: status 0x%04X (%s)\n", (unsigned)status, Name(status));
    } else {
      const uint16_t same = SM_Verify(module, publicKey, (const uint8_t*)message, (uint32_t)strlen(message), signature);
      uint16_t changed;
      message[4] = '9'; /* "pay 900 ..." */
      changed = SM_Verify(module, publicKey, (const uint8_t*)message, (uint32_t)strlen(message), signature);
      printf("the signed message: %s; a changed message: %s\n", Name(same), Name(changed));
      /* SM_E_VERIFY is the answer for a signature that does not match. */
      failed = !(same == SM_OK && changed == SM_E_VERIFY);
    }
    SM_DestroyPrivateKey(module, privateKey);
    SM_DestroyPublicKey(module, publicKey);
  }
  SM_Logout(module);
  SM_CloseSecModule(module);
  return failed;
}
