/* secmodule: client library of the USB cryptographic token.
 *
 * Conventions shared by every function below:
 *
 *   - Every function returns a 16-bit status: SM_OK (0) on success, one of
 *     the library's own SM_E_* codes, or any other non-zero value, which is
 *     the token's own status word passed on unchanged.
 *   - Every argument is a uint32_t or a pointer. Where a value travels to
 *     the token as 16 bits (a key handle, a channel number, an option word)
 *     only its low 16 bits count. Values returned through a uint32_t
 *     pointer are 16-bit token values zero-extended unless said otherwise.
 *   - `handle` is a module handle from SM_OpenSecModule or
 *     SM_ImportDeviceHandle: an opaque non-zero number, not an address.
 *     A zero, stale or unknown handle makes every function that works on a
 *     module return SM_E_NOT_OPEN, except where a function says otherwise.
 *   - Buffers and strings belong to the caller and are used only during the
 *     call. Output arguments are written only on success, except where a
 *     function says that chunks completed before a failure may have been
 *     written.
 *   - One module runs one operation at a time. Different modules may be used
 *     from different threads. SM_StopCurrentTask is the one call that may run
 *     while another operation on the same module is in progress.
 *   - No exception, signal or abort ever leaves the library.
 */
#ifndef SECMODULE_SECMODULE_H
#define SECMODULE_SECMODULE_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define SM_CALL __stdcall
#else
#define SM_CALL
#endif

#if defined(_WIN32)
#define SM_EXPORT
#else
#define SM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the library. */
#define SM_OK 0
#define SM_E_OPEN_FAILED 1        /* opening failed: no memory, no device, registration refused */
#define SM_E_NOT_OPEN 5           /* module not open, unknown handle, internal exception */
#define SM_E_NULL_ARGUMENT 9      /* null password or text; token status matching 0xC063 */
#define SM_E_NULL_SYSCARD 10      /* SM_LoadSysCard with a null text */
#define SM_E_LENGTH 17            /* a length or offset rule is broken */
#define SM_E_UNSUPPORTED 19       /* unknown algorithm, key form or basic key number */
#define SM_E_PADDING 21           /* SM_DecryptFinal: the pad bytes fail the check */
#define SM_E_VERIFY 22            /* a signature or certificate does not verify */
#define SM_E_CERT_SLOT 23         /* SM_GetCert: slot not 0, 1 or 2 */
#define SM_E_KEK_SLOT 24          /* special key-encryption-key slot above 3 */
#define SM_E_PUBLIC_SLOT 25       /* public key slot above 3 */
#define SM_E_PRIVATE_SLOT 26      /* private key slot above 3 */
#define SM_E_SYSTEM 27            /* creating a system object or a work area failed */
#define SM_E_STOPPED 28           /* the transfer was stopped by SM_StopCurrentTask */
#define SM_E_EXCHANGE 29          /* the exchange with the device failed; the channel was reset */
#define SM_E_RESPONSE_LENGTH 30   /* the response length is not what the command requires, or a
                                     bulk transfer failed to start or to complete */
#define SM_E_NO_BINDING 31        /* SM_GetBindingInfo, always */
#define SM_E_NO_PUBLIC_KEY 34     /* the certificate yields no usable RSA public key */

/* SecModuleVersion: 18 bytes, filled by SM_GetSecModuleVer. */
#pragma pack(push, 1)
typedef struct SecModuleVersion {
  uint32_t tokenVersion1;
  uint32_t tokenVersion2;
  uint16_t tokenVersion3;
  uint16_t libraryVersion[4]; /* 1, 0, 4, 1 */
} SecModuleVersion;

/* RsaPublicKeyBlob: 260 bytes. `bits` is little-endian; the components are
 * unsigned big-endian numbers right-aligned in their fields. */
typedef struct RsaPublicKeyBlob {
  uint32_t bits;
  uint8_t modulus[128];
  uint8_t publicExponent[128];
} RsaPublicKeyBlob;

/* RsaPrivateKeyBlob: 708 bytes, the same encoding. */
typedef struct RsaPrivateKeyBlob {
  uint32_t bits;
  uint8_t modulus[128];
  uint8_t publicExponent[128];
  uint8_t privateExponent[128];
  uint8_t prime1[64];
  uint8_t prime2[64];
  uint8_t exponent1[64];
  uint8_t exponent2[64];
  uint8_t coefficient[64];
} RsaPrivateKeyBlob;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SecModuleVersion) == 18, "SecModuleVersion is 18 bytes");
static_assert(sizeof(RsaPublicKeyBlob) == 260, "RsaPublicKeyBlob is 260 bytes");
static_assert(sizeof(RsaPrivateKeyBlob) == 708, "RsaPrivateKeyBlob is 708 bytes");
#else
_Static_assert(sizeof(SecModuleVersion) == 18, "SecModuleVersion is 18 bytes");
_Static_assert(sizeof(RsaPublicKeyBlob) == 260, "RsaPublicKeyBlob is 260 bytes");
_Static_assert(sizeof(RsaPrivateKeyBlob) == 708, "RsaPrivateKeyBlob is 708 bytes");
#endif

/* SM_ProgressCallback: called with the user value of SM_SetProcessMsg before
 * each 2032-byte chunk of a bulk transfer, on the thread that made the call.
 * It may call SM_StopCurrentTask on the same module, and no other function
 * on it. */
typedef void(SM_CALL* SM_ProgressCallback)(uint32_t userData);

/* ---- Module lifecycle ---------------------------------------------------- */

/* SM_OpenSecModule opens a channel to the token on device 0, sending
 * openWord1 and openWord2 (low 16 bits each) in the open request, and stores
 * the new module handle in *handle. *handle is set to 0 first, so it is 0
 * after any failure. Returns SM_OK; SM_E_OPEN_FAILED when no device answers
 * (no device service listening in the device directory) or the removal
 * notice cannot be registered; SM_E_SYSTEM when a system object cannot be
 * made; SM_E_EXCHANGE, SM_E_RESPONSE_LENGTH or the token's status when the
 * open request fails. A null `handle` returns SM_E_OPEN_FAILED. */
SM_EXPORT uint16_t SM_CALL SM_OpenSecModule(uint32_t* handle, uint32_t openWord1, uint32_t openWord2);

/* SM_ImportDeviceHandle builds a second module on a channel that is already
 * open (the value SM_GetDeviceHandle reports, from this or another process)
 * without sending an open request. Closing the imported module sends no
 * close request, so the first module keeps the channel. A channel number of
 * 0 gives a module that is not open. *handle is written only on success;
 * a null `handle` returns SM_E_OPEN_FAILED. */
SM_EXPORT uint16_t SM_CALL SM_ImportDeviceHandle(uint32_t channelNumber, uint32_t* handle);

/* SM_CloseSecModule sends the close request (not for an imported module, and
 * only while the module is open), then destroys the module and waits until
 * no other call still uses it. Always returns SM_OK, also for 0 or an
 * unknown handle, which do nothing. */
SM_EXPORT uint16_t SM_CALL SM_CloseSecModule(uint32_t handle);

/* SM_SetRemoveEvent stores the application's remove event, replacing any
 * earlier one. On POSIX `removeEvent` is an eventfd descriptor: when the
 * token is removed the library writes 1 to it (once); the library never
 * closes it, and it must stay open until it is unset or the module closed.
 * Works whether or not the module is open. */
SM_EXPORT uint16_t SM_CALL SM_SetRemoveEvent(uint32_t handle, uint32_t removeEvent);

/* SM_UnsetRemoveEvent forgets the stored remove event. SM_E_NOT_OPEN when
 * `removeEvent` is not the stored one (0 matches "none stored"). */
SM_EXPORT uint16_t SM_CALL SM_UnsetRemoveEvent(uint32_t handle, uint32_t removeEvent);

/* SM_GetDeviceHandle writes the module's channel number to *channelNumber.
 * SM_E_NOT_OPEN, writing nothing, when the module is not open. */
SM_EXPORT uint16_t SM_CALL SM_GetDeviceHandle(uint32_t handle, uint32_t* channelNumber);

/* ---- Progress and stop --------------------------------------------------- */

/* Bulk transfers. Data of 2032 bytes and more travels in 2032-byte chunks,
 * two requests in flight at a time; the rest below 2032 bytes goes by one
 * more exchange. The progress callback runs before each chunk, and a stop
 * request is honoured right after it. After a failure in the middle of a
 * transfer (SM_E_STOPPED, SM_E_RESPONSE_LENGTH, a token status) an output
 * buffer may hold the chunks answered before it; nothing beyond them. */

/* SM_SetProcessMsg stores `callback` and `userData` as the module's progress
 * callback, replacing the earlier pair; the callback is called with
 * `userData` before each chunk of every later bulk transfer of the module.
 * Until it is called, a module calls back a function that does nothing. The
 * callback must stay valid until it is replaced or the module is closed. A
 * null `callback` makes every later operation that has whole chunks to send
 * return SM_E_NOT_OPEN before it sends any chunk. It neither checks the
 * module's state nor calls the callback. Returns SM_OK, or SM_E_NOT_OPEN for
 * an unknown handle. */
SM_EXPORT uint16_t SM_CALL SM_SetProcessMsg(uint32_t handle, SM_ProgressCallback callback, uint32_t userData);

/* SM_StopCurrentTask asks the module's bulk transfer in progress to stop: the
 * next check, right after the next progress callback, ends the transfer with
 * SM_E_STOPPED once the requests in flight have been answered. It may be
 * called from another thread or from inside the progress callback. A stop
 * asked for while no transfer runs is forgotten when the next one starts.
 * Returns SM_OK, or SM_E_NOT_OPEN when the module is not open. */
SM_EXPORT uint16_t SM_CALL SM_StopCurrentTask(uint32_t handle);

/* ---- Information and diagnostics ------------------------------------------ */

/* SM_COMMTEST sends `length` bytes of `input` to the token, which echoes
 * them, and writes the `length` bytes it sends back to `output` (the two may
 * not overlap). Whole 2032-byte chunks go as a bulk transfer. Returns SM_OK;
 * SM_E_LENGTH, sending nothing, when `length` is 0; SM_E_NOT_OPEN;
 * SM_E_EXCHANGE when the last exchange fails; SM_E_STOPPED,
 * SM_E_RESPONSE_LENGTH or the token's status (unchanged) from a chunk or the
 * last exchange. On failure `output` may hold the chunks answered before. */
SM_EXPORT uint16_t SM_CALL SM_COMMTEST(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output);

/* SM_TestSecModule runs the token's self-test with the zero-terminated
 * `text`, or with no text when `text` is null, and writes the token's 32-bit
 * result to *result. Returns SM_OK; SM_E_LENGTH, sending nothing, when the
 * text is longer than 2126 bytes; SM_E_NULL_ARGUMENT for a token status in
 * which all bits of 0xC063 are set, any other token status unchanged;
 * SM_E_RESPONSE_LENGTH when the answer is not a 32-bit result;
 * SM_E_EXCHANGE; SM_E_NOT_OPEN. *result is written only on success. */
SM_EXPORT uint16_t SM_CALL SM_TestSecModule(uint32_t handle, const char* text, uint32_t* result);

/* SM_GetSecModuleVer fills the 18-byte *version: the token's three version
 * values, then the library's version words 1, 0, 4, 1. Returns SM_OK; the
 * token's status unchanged; SM_E_RESPONSE_LENGTH when the answer does not
 * carry exactly 10 bytes; SM_E_EXCHANGE; SM_E_NOT_OPEN. *version is written
 * only on success. */
SM_EXPORT uint16_t SM_CALL SM_GetSecModuleVer(uint32_t handle, SecModuleVersion* version);

/* SM_GetSecModuleStatus writes the token's 32-bit module status value to
 * *status. Results as for SM_GetSecModuleVer (the answer carries 4 bytes). */
SM_EXPORT uint16_t SM_CALL SM_GetSecModuleStatus(uint32_t handle, uint32_t* status);

/* SM_GetResourceStatus writes the token's two 16-bit resource values,
 * zero-extended, to *first and *second; both or neither are written.
 * Results as for SM_GetSecModuleVer (the answer carries 4 bytes). */
SM_EXPORT uint16_t SM_CALL SM_GetResourceStatus(uint32_t handle, uint32_t* first, uint32_t* second);

/* SM_GenRandom fills `buffer` with `length` random bytes from the token;
 * whole 2032-byte chunks come as a bulk transfer, the rest by one request
 * (rounded up to an even count on the wire; exactly `length` bytes are
 * written). Returns SM_OK; SM_E_LENGTH, sending nothing, when `length` is 0;
 * SM_E_RESPONSE_LENGTH when the last answer does not carry the bytes asked
 * for, or a chunk fails; SM_E_STOPPED; the token's status unchanged;
 * SM_E_EXCHANGE; SM_E_NOT_OPEN. On failure `buffer` may hold the chunks
 * answered before. */
SM_EXPORT uint16_t SM_CALL SM_GenRandom(uint32_t handle, uint8_t* buffer, uint32_t length);

/* SM_GetBindingInfo is not supported: it returns SM_E_NO_BINDING for any
 * arguments, null handle included, and sends nothing. */
SM_EXPORT uint16_t SM_CALL SM_GetBindingInfo(uint32_t handle, uint32_t info);

/* ---- Hashing on the token ------------------------------------------------- */

/* Hashing on the token: SM_HashInit, any number of SM_HashUpdate, one
 * SM_HashFinal. The hash state lives on the token (one hash per module at a
 * time); the library does not enforce the order, the token refuses what it
 * does not accept with a status of its own. Token statuses are returned
 * unchanged. After a failure the token's hash state is whatever the token
 * made of the data it received. */

/* SM_HashInit starts a hash in `mode` (the token sees the low 16 bits). In
 * mode 0 (all 32 bits zero) the 32 bytes at `initialValue` are sent and never
 * changed. In any other mode the token may report its initial value: when it
 * sends 32 bytes they are written to `initialValue`, otherwise the buffer
 * keeps its content and the call still succeeds. Returns SM_OK; the token's
 * status; SM_E_EXCHANGE; SM_E_NOT_OPEN. */
SM_EXPORT uint16_t SM_CALL SM_HashInit(uint32_t handle, uint8_t* initialValue, uint32_t mode);

/* SM_HashUpdate feeds `length` bytes of `data`, a non-zero multiple of 16;
 * whole 2032-byte chunks go as a bulk transfer. Returns SM_OK; SM_E_LENGTH,
 * sending nothing, for a length of 0 or not a multiple of 16; SM_E_STOPPED
 * or SM_E_RESPONSE_LENGTH from a chunk; the token's status; SM_E_EXCHANGE;
 * SM_E_NOT_OPEN. */
SM_EXPORT uint16_t SM_CALL SM_HashUpdate(uint32_t handle, const uint8_t* data, uint32_t length);

/* SM_HashFinal feeds the last `length` bytes of `data` (any length, 0
 * included; `data` may be null when it is 0), pads them to a multiple of 16
 * with 0xAA bytes and writes the token's 32-byte result to `digest`.
 * Everything before the last part (up to 2032 bytes) goes first as in
 * SM_HashUpdate. Returns SM_OK; SM_E_RESPONSE_LENGTH when the result does
 * not carry 32 bytes, or a chunk fails; SM_E_STOPPED; the token's status;
 * SM_E_EXCHANGE; SM_E_NOT_OPEN. `digest` is written only on success. */
SM_EXPORT uint16_t SM_CALL SM_HashFinal(uint32_t handle, const uint8_t* data, uint32_t length, uint8_t* digest);

/* ---- User authentication -------------------------------------------------- */

SM_EXPORT uint16_t SM_CALL SM_Login(uint32_t handle, const char* password);
SM_EXPORT uint16_t SM_CALL SM_Logout(uint32_t handle);
SM_EXPORT uint16_t SM_CALL SM_ChangeUserPassword(uint32_t handle, const char* firstPassword, const char* secondPassword);
SM_EXPORT uint16_t SM_CALL SM_LoadSysCard(uint32_t handle, const char* sysCardText);

/* ---- Non-volatile and secure memory ---------------------------------------- */

SM_EXPORT uint16_t SM_CALL SM_WriteNonVolatile(uint32_t handle, uint32_t offset, const uint8_t* data, uint32_t length);
SM_EXPORT uint16_t SM_CALL SM_ReadNonVolatile(uint32_t handle, uint32_t offset, uint8_t* buffer, uint32_t length);
SM_EXPORT uint16_t SM_CALL SM_WritePublicKey(uint32_t handle, const RsaPublicKeyBlob* key, uint32_t keySlot);
SM_EXPORT uint16_t SM_CALL SM_ReadPublicKey(uint32_t handle, RsaPublicKeyBlob* buffer, uint32_t keySlot);
SM_EXPORT uint16_t SM_CALL SM_WritePrivateKey(uint32_t handle, const uint8_t* key, uint32_t form, uint32_t keySlot);
SM_EXPORT uint16_t SM_CALL SM_ReadPrivateKey(uint32_t handle, uint8_t* buffer, uint32_t form, uint32_t keySlot);
SM_EXPORT uint16_t SM_CALL SM_WriteSecureMem(uint32_t handle, uint32_t offset, const uint8_t* data, uint32_t length,
                                             const char* password);
SM_EXPORT uint16_t SM_CALL SM_ReadSecureMem(uint32_t handle, uint32_t offset, uint8_t* buffer, uint32_t length,
                                            const char* password);

/* ---- RSA key management on the token --------------------------------------- */

SM_EXPORT uint16_t SM_CALL SM_GetBasicKeyHandle(uint32_t handle, uint32_t basicKey, uint32_t* keyHandle);
SM_EXPORT uint16_t SM_CALL SM_GenerateKeyPair(uint32_t handle, uint32_t* publicKeyHandle, uint32_t* privateKeyHandle);
SM_EXPORT uint16_t SM_CALL SM_ImportPublicKey(uint32_t handle, const RsaPublicKeyBlob* key, uint32_t* keyHandle);
SM_EXPORT uint16_t SM_CALL SM_ImportPrivateKey(uint32_t handle, const uint8_t* key, uint32_t transferKey, uint32_t form,
                                               uint32_t* keyHandle);
SM_EXPORT uint16_t SM_CALL SM_ExportPublicKey(uint32_t handle, uint32_t keyHandle, RsaPublicKeyBlob* blob);
SM_EXPORT uint16_t SM_CALL SM_ExportPrivateKey(uint32_t handle, uint32_t keyHandle, uint8_t* blob, uint32_t transferKey,
                                               uint32_t form);
SM_EXPORT uint16_t SM_CALL SM_DestroyPublicKey(uint32_t handle, uint32_t keyHandle);
SM_EXPORT uint16_t SM_CALL SM_DestroyPrivateKey(uint32_t handle, uint32_t keyHandle);

/* ---- Working keys ------------------------------------------------------------ */

SM_EXPORT uint16_t SM_CALL SM_GenerateKey(uint32_t handle, uint32_t keySpec, uint32_t* keyHandle);
SM_EXPORT uint16_t SM_CALL SM_ImportKey(uint32_t handle, const uint8_t* blob, uint32_t transferKey, uint32_t algorithmId,
                                        uint32_t* keyHandle);
SM_EXPORT uint16_t SM_CALL SM_ExportKey(uint32_t handle, uint32_t keyHandle, uint8_t* blob, uint32_t transferKey,
                                        uint32_t algorithmId);
SM_EXPORT uint16_t SM_CALL SM_DestroyKey(uint32_t handle, uint32_t keyHandle);

/* ---- Cipher streams ------------------------------------------------------------ */

SM_EXPORT uint16_t SM_CALL SM_EncryptInit(uint32_t handle, uint32_t keyHandle, uint32_t cipherOption);
SM_EXPORT uint16_t SM_CALL SM_EncryptUpdate(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output);
SM_EXPORT uint16_t SM_CALL SM_EncryptFinal(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output,
                                           uint32_t padding, uint32_t* outLength);
SM_EXPORT uint16_t SM_CALL SM_DecryptInit(uint32_t handle, uint32_t keyHandle, uint32_t cipherOption);
SM_EXPORT uint16_t SM_CALL SM_DecryptUpdate(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output);
SM_EXPORT uint16_t SM_CALL SM_DecryptFinal(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output,
                                           uint32_t padding, uint32_t* outLength);

/* ---- MAC streams ----------------------------------------------------------------- */

SM_EXPORT uint16_t SM_CALL SM_MacInit(uint32_t handle, uint32_t keyHandle);
SM_EXPORT uint16_t SM_CALL SM_MacUpdate(uint32_t handle, const uint8_t* input, uint32_t length);
SM_EXPORT uint16_t SM_CALL SM_MacFinal(uint32_t handle, const uint8_t* input, uint32_t length, uint32_t macTrailer,
                                       uint8_t* mac);

/* ---- Key-encryption keys ----------------------------------------------------------- */

SM_EXPORT uint16_t SM_CALL SM_ImportKEK(uint32_t handle, const uint8_t* blob, uint32_t transferKey, uint32_t kekForm,
                                        uint32_t* keyHandle);
SM_EXPORT uint16_t SM_CALL SM_DestroyKEK(uint32_t handle, uint32_t keyHandle);
SM_EXPORT uint16_t SM_CALL SM_WriteSpecKEK(uint32_t handle, const uint8_t* blob, uint32_t kekForm, uint32_t slot);
SM_EXPORT uint16_t SM_CALL SM_ReadSpecKEK(uint32_t handle, uint8_t* blob, uint32_t kekForm, uint32_t slot);

/* ---- Raw RSA, digests and signatures ------------------------------------------------ */

SM_EXPORT uint16_t SM_CALL SM_PublicKeyCalc(uint32_t handle, uint32_t keyHandle, const uint8_t* input, uint8_t* output);
SM_EXPORT uint16_t SM_CALL SM_PrivateKeyCalc(uint32_t handle, uint32_t keyHandle, const uint8_t* input, uint8_t* output);
SM_EXPORT uint16_t SM_CALL SM_HashBlock(uint32_t handle, const uint8_t* data, uint32_t dataLength, uint8_t* digest,
                                        uint32_t* digestSize);
SM_EXPORT uint16_t SM_CALL SM_Signature(uint32_t handle, uint32_t keyHandle, const uint8_t* data, uint32_t dataLength,
                                        uint8_t* signature);
SM_EXPORT uint16_t SM_CALL SM_Verify(uint32_t handle, uint32_t keyHandle, const uint8_t* data, uint32_t dataLength,
                                     const uint8_t* signature);

/* ---- Certificates ------------------------------------------------------------------- */

SM_EXPORT uint16_t SM_CALL SM_GetCert(uint32_t handle, uint32_t slot, char* certificate);
SM_EXPORT uint16_t SM_CALL SM_ExtractPublicKey(uint32_t handle, const char* certificate, RsaPublicKeyBlob* publicKey);
SM_EXPORT uint16_t SM_CALL SM_VerifyCert(uint32_t handle, const char* certificate, const char* issuerCertificate);

#ifdef __cplusplus
}
#endif

#endif /* SECMODULE_SECMODULE_H */
