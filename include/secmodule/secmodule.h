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
 *   - Null pointers. Every pointer a function reads or writes is checked
 *     before anything is sent to the token and before any output is written.
 *     A null one makes the function return the status its description names
 *     for it (SM_E_OPEN_FAILED for the `handle` of the opening functions,
 *     SM_E_PASSWORD for a password, SM_E_NULL_SYSCARD,
 *     SM_E_NO_PUBLIC_KEY or SM_E_VERIFY for a certificate text), otherwise
 *     SM_E_NOT_OPEN; nothing is sent and nothing is written. A module that
 *     is not open is reported first (SM_E_NOT_OPEN), and so are the checks a
 *     description puts first (the offset and length of the non-volatile
 *     memory, the range of the secure memory). A buffer through which no
 *     byte passes (a length of 0, or empty data where a function says so)
 *     may be null; the function's length rule then applies. Null is also
 *     legal for the `text` of SM_TestSecModule and the `callback` of
 *     SM_SetProcessMsg, with the meanings given there. Pointers that are
 *     neither null nor valid for the bytes a function uses are outside this
 *     contract.
 *   - One module runs one operation at a time. Different modules may be used
 *     from different threads. SM_StopCurrentTask is the one call that may run
 *     while another operation on the same module is in progress.
 *   - No exception, signal or abort ever leaves the library, given pointers
 *     that are null or valid (see above).
 *   - Where the token is looked for. On Linux and other POSIX systems the
 *     library connects to the device service's Unix socket trnusb-0 in the
 *     device directory: the directory the environment variable
 *     SECMODULE_DEVICE_DIR names when it is set and not empty, else
 *     /run/secmodule (SM_DEVICE_DIR_VARIABLE, SM_DEFAULT_DEVICE_DIR). That
 *     variable is the only setting of where the token is. On Windows it
 *     opens the token driver's device \\.\trnusb-0 and reads no such
 *     variable.
 *   - The debug log. With the environment variable SECMODULE_DEBUG set to
 *     anything but empty or "0" when the library is first used, every
 *     function writes one line to standard error: its name, the handle, the
 *     status by name and the time it took; so do every exchange and bulk
 *     run with the token (the command, the lengths, the channel), every
 *     failure of the system or the device (the system's error by name), a
 *     refused device directory and every removal notice. SECMODULE_DEBUG_FILE
 *     names a file to append the lines to instead (created 0600; a symbolic
 *     link there is refused). On Windows, without a file, the lines go to
 *     OutputDebugString as well. No line carries a PIN, password, key or
 *     data byte. Unset, nothing is written.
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
#define SM_E_PASSWORD 9           /* null password or text; token status matching 0xC063 (a wrong
                                     PIN or password) */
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

/* Deprecated: the first name of status 9, kept so that programs written
 * with it still compile. Status 9 reports a wrong PIN or password far more
 * often than a null argument, hence SM_E_PASSWORD, the name SM_StatusName
 * gives it. */
#define SM_E_NULL_ARGUMENT SM_E_PASSWORD

/* Where the token is looked for on POSIX systems (see the top of this
 * header): the variable that names the device directory, and the directory
 * used when it is unset or empty. */
#define SM_DEVICE_DIR_VARIABLE "SECMODULE_DEVICE_DIR"
#define SM_DEFAULT_DEVICE_DIR "/run/secmodule"

/* ---- The token's values ---------------------------------------------------
 *
 * Numbers the library passes to the token or gets back from it without
 * interpreting them. What they select is the token's matter; the comments
 * say what the project's soft token (smtokend, docs/soft-token.md) does.
 */

/* Token status words. A non-zero status that is not one of the library's
 * codes above is the token's status word, passed on unchanged. It travels
 * as the two bytes SW1 SW2 at the start of the token's response (ISO
 * 7816-4 style) and, like every number the token exchanges, is read as a
 * little-endian 16-bit word: the value is SW1 | SW2 << 8, so the bytes
 * 69 82 are the value 0x8269, and a program that prints the status in hex
 * shows the bytes swapped. SM_SW builds the value from the two bytes.
 * Success is 0 (00 00), not 90 00. */
#define SM_SW(sw1, sw2) ((uint16_t)((sw1) | ((sw2) << 8)))

#define SM_SW_WRONG_LENGTH 0x0067             /* 67 00: a data length the command cannot take */
#define SM_SW_MEMORY_FAILURE 0x8165           /* 65 81: the token's store refused the change */
#define SM_SW_UNKNOWN_CHANNEL 0x8168          /* 68 81: a channel the token has not assigned (or that ended) */
#define SM_SW_SECURITY_NOT_SATISFIED 0x8269   /* 69 82: the command needs a login on this channel */
#define SM_SW_BLOCKED 0x8369                  /* 69 83: the PIN or the secure-memory password is blocked */
#define SM_SW_CONDITIONS_NOT_SATISFIED 0x8569 /* 69 85: no stream of that kind runs on the channel */
#define SM_SW_NOT_ALLOWED 0x8669              /* 69 86: the key may not leave in that form, or not be destroyed */
#define SM_SW_WRONG_DATA 0x806A               /* 6A 80: a blob, key or block that does not check out */
#define SM_SW_NOT_FOUND 0x836A                /* 6A 83: an empty certificate slot */
#define SM_SW_NO_SPACE 0x846A                 /* 6A 84: a channel or key table of the token is full */
#define SM_SW_WRONG_PARAMETER 0x866A          /* 6A 86: a form, family, mode or option the token does not know */
#define SM_SW_KEY_NOT_FOUND 0x886A            /* 6A 88: no key of the needed kind under that handle */
#define SM_SW_OUT_OF_RANGE 0x006B             /* 6B 00: an address or range outside the token's memory */
#define SM_SW_UNKNOWN_COMMAND 0x006D          /* 6D 00: a command code the token does not know */
#define SM_SW_INTERNAL 0x006F                 /* 6F 00: the token's cryptography failed */

/* 63 Cx: a wrong PIN or password with x tries left. The functions that
 * carry a password turn every such word into SM_E_PASSWORD (the 0xC063
 * rule), so an application sees it only from a token that sends it to
 * other commands. */
#define SM_SW_WRONG_SECRET(triesLeft) ((uint16_t)(0xC063u | (((unsigned)(triesLeft) & 0x0Fu) << 8)))
#define SM_SW_IS_WRONG_SECRET(sw) ((((unsigned)(sw)) & 0xF0FFu) == 0xC063u)
#define SM_SW_TRIES_LEFT(sw) ((((unsigned)(sw)) >> 8) & 0x0Fu)

/* Algorithm identifiers of SM_ImportKey and SM_ExportKey (`algorithmId`):
 * family bits OR form bits. The family says the kind of key; it is also
 * the keySpec that SM_GenerateKey passes to the soft token. */
#define SM_FAMILY_DES2 0x01   /* 16-byte key: two-key triple DES on the soft token */
#define SM_FAMILY_DES3 0x02   /* 24-byte key: three-key triple DES */
#define SM_FAMILY_AES128 0x100 /* 16-byte key: AES-128 */

/* The form says how the key blob is protected and what `transferKey`
 * names. The blob is 128 bytes with SM_FORM_RSA, otherwise twice the key
 * length (32 bytes, 48 for SM_FAMILY_DES3). */
#define SM_FORM_CLEAR 0x10       /* key and check value in clear; transferKey 0 */
#define SM_FORM_WORKING_KEY 0x20 /* encrypted under the working key transferKey */
#define SM_FORM_RSA 0x40         /* RSA-OAEP to the RSA key transferKey (export: its public part;
                                    import: a private key of the token) */
#define SM_FORM_KEK 0x80         /* encrypted under the key-encryption key transferKey */

/* The twelve identifiers the library knows; every other value is refused
 * with SM_E_UNSUPPORTED. */
#define SM_ALG_DES2_CLEAR 0x11
#define SM_ALG_DES2_WORKING_KEY 0x21
#define SM_ALG_DES2_RSA 0x41
#define SM_ALG_DES2_KEK 0x81
#define SM_ALG_DES3_CLEAR 0x12
#define SM_ALG_DES3_WORKING_KEY 0x22
#define SM_ALG_DES3_RSA 0x42
#define SM_ALG_DES3_KEK 0x82
#define SM_ALG_AES128_CLEAR 0x110
#define SM_ALG_AES128_WORKING_KEY 0x120
#define SM_ALG_AES128_RSA 0x140
#define SM_ALG_AES128_KEK 0x180

/* Cipher modes, the `cipherOption` of SM_EncryptInit and SM_DecryptInit. */
#define SM_CIPHER_ECB 0
#define SM_CIPHER_CBC 1 /* the soft token starts every stream from the zero IV */

/* Hash modes of SM_HashInit. */
#define SM_HASH_MODE_CALLER_IV 0 /* the caller's 32-byte initial value */
#define SM_HASH_MODE_FIXED_IV 1  /* the token's fixed initial value, reported back */
#define SM_HASH_MODE_RANDOM_IV 2 /* a fresh random initial value (a salted hash), reported back */

/* Private key forms (`form` of the private-key import, export and slot
 * functions). Forms 0 and 1 are 720 bytes the library does not look into;
 * form 2 is the 708-byte RsaPrivateKeyBlob. */
#define SM_PRIVATE_KEY_FORM_KEK 0    /* wrapped under the key-encryption key transferKey */
#define SM_PRIVATE_KEY_FORM_SEALED 1 /* sealed to this token; transferKey unused */
#define SM_PRIVATE_KEY_FORM_CLEAR 2  /* an RsaPrivateKeyBlob in clear */
#define SM_OPAQUE_PRIVATE_KEY_SIZE 720

/* Key-encryption-key forms (`kekForm` of SM_ImportKEK, SM_WriteSpecKEK and
 * SM_ReadSpecKEK). */
#define SM_KEK_FORM_CLEAR 0 /* 32 bytes: key and check value in clear */
#define SM_KEK_FORM_RSA 1   /* 128 bytes: RSA-OAEP to the private RSA key transferKey */
#define SM_KEK_FORM_KEK 2   /* 32 bytes: encrypted under the key-encryption key transferKey */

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

#if defined(__cplusplus)
static_assert(sizeof(SecModuleVersion) == 18, "SecModuleVersion is 18 bytes");
static_assert(sizeof(RsaPublicKeyBlob) == 260, "RsaPublicKeyBlob is 260 bytes");
static_assert(sizeof(RsaPrivateKeyBlob) == 708, "RsaPrivateKeyBlob is 708 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(SecModuleVersion) == 18, "SecModuleVersion is 18 bytes");
_Static_assert(sizeof(RsaPublicKeyBlob) == 260, "RsaPublicKeyBlob is 260 bytes");
_Static_assert(sizeof(RsaPrivateKeyBlob) == 708, "RsaPrivateKeyBlob is 708 bytes");
#else
/* C before C11 (MSVC's C without /std:c11): an array of negative size. */
typedef char SecModuleVersion_is_18_bytes[sizeof(SecModuleVersion) == 18 ? 1 : -1];
typedef char RsaPublicKeyBlob_is_260_bytes[sizeof(RsaPublicKeyBlob) == 260 ? 1 : -1];
typedef char RsaPrivateKeyBlob_is_708_bytes[sizeof(RsaPrivateKeyBlob) == 708 ? 1 : -1];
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
 * (no device service listening on trnusb-0 in the device directory,
 * $SECMODULE_DEVICE_DIR or /run/secmodule; on Windows no driver device
 * \\.\trnusb-0: see the top of this header), this user may not use the
 * device (its directory, or a machine-wide object in it, is refused) or the
 * removal notice cannot be registered; SM_E_SYSTEM when a system object
 * cannot be made; SM_E_EXCHANGE, SM_E_RESPONSE_LENGTH or the token's status
 * when the open request fails. A null `handle` returns SM_E_OPEN_FAILED. */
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
 * earlier one. On POSIX `removeEvent` is a file descriptor open for
 * writing: when the token is removed the library writes the 8-byte value 1
 * (a uint64_t in the machine's byte order) to it, once. An eventfd (Linux)
 * then reads 1; the write end of a pipe works on any POSIX system, its read
 * end becoming readable. The library never closes it, and it must stay open
 * until it is unset or the module closed. On Windows it is an event HANDLE,
 * which the library sets. Works whether or not the module is open. */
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
 * text is longer than 2126 bytes; SM_E_PASSWORD for a token status in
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

/* SM_HashInit starts a hash in `mode` (SM_HASH_MODE_*; the token sees the
 * low 16 bits). In
 * mode 0 (all 32 bits zero) the 32 bytes at `initialValue` are sent and never
 * changed. In any other mode the token may report its initial value: when it
 * sends 32 bytes they are written to `initialValue`, otherwise the buffer
 * keeps its content and the call still succeeds, so `initialValue` must
 * point to 32 bytes in every mode. Returns SM_OK; the token's status;
 * SM_E_EXCHANGE; SM_E_NOT_OPEN. */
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

/* SM_Login presents the user password to the token. `password` is a
 * zero-terminated byte string sent as is (no hashing, no conversion); its
 * length is rounded up to even, an odd-length password carrying its
 * terminator as the pad byte, and the request always hands the token 2048
 * bytes. The library keeps no login state. Returns SM_OK when the token
 * accepts; SM_E_PASSWORD for a null password (nothing sent) or for a
 * token status with all the bits of 0xC063 set; SM_E_LENGTH, nothing sent,
 * for a password whose padded length is above 2042 bytes; SM_E_EXCHANGE when
 * the exchange failed; otherwise the token's status word. The password is
 * wiped from the library's buffer before the call returns. */
SM_EXPORT uint16_t SM_CALL SM_Login(uint32_t handle, const char* password);

/* SM_Logout ends the user's login on the token. Returns SM_OK,
 * SM_E_EXCHANGE, or the token's status word unchanged (the 0xC063 rule of
 * the string commands does not apply here). Closing a module does not log
 * out. */
SM_EXPORT uint16_t SM_CALL SM_Logout(uint32_t handle);

/* SM_ChangeUserPassword sends two zero-terminated passwords, in this order,
 * for a change of the user password; which one the token takes as the
 * current one is the token's matter. Each is padded to even length with its
 * terminator. Returns SM_OK; SM_E_PASSWORD when either is null (nothing
 * sent) or for a token status matching 0xC063; SM_E_LENGTH, nothing sent,
 * when their padded lengths add up to more than 2124 bytes; SM_E_EXCHANGE;
 * otherwise the token's status word. Both passwords are wiped from the
 * library's buffer before the call returns. */
SM_EXPORT uint16_t SM_CALL SM_ChangeUserPassword(uint32_t handle, const char* firstPassword, const char* secondPassword);

/* SM_LoadSysCard hands the token the zero-terminated system-card text,
 * without its terminator (plus one zero pad byte for an odd length); an
 * empty text sends a request with no text at all. Returns SM_OK;
 * SM_E_NULL_SYSCARD for a null text (nothing sent); SM_E_LENGTH, nothing
 * sent, for a text above 2128 bytes; SM_E_PASSWORD for a token status
 * matching 0xC063; SM_E_EXCHANGE; otherwise the token's status word. */
SM_EXPORT uint16_t SM_CALL SM_LoadSysCard(uint32_t handle, const char* sysCardText);

/* ---- Non-volatile and secure memory ---------------------------------------- */

/* SM_WriteNonVolatile writes `length` bytes from `data` to the token's
 * 16046-byte application area at byte `offset`. The arguments are checked
 * before the handle is looked at: SM_E_LENGTH, whatever the handle, when the
 * offset or the length is odd, the length is 0, or offset + length exceeds
 * 16046 (no wrap-around). Whole 2032-byte chunks go through the bulk
 * transfer (the progress callback runs before each; SM_StopCurrentTask ends
 * it with SM_E_STOPPED), the rest by one more exchange. Returns SM_OK;
 * SM_E_NOT_OPEN; SM_E_EXCHANGE; SM_E_RESPONSE_LENGTH when a chunk could not
 * be sent or completed; otherwise the token's status word unchanged. A write
 * that fails part way leaves the chunks before the failure written. */
SM_EXPORT uint16_t SM_CALL SM_WriteNonVolatile(uint32_t handle, uint32_t offset, const uint8_t* data, uint32_t length);

/* SM_ReadNonVolatile reads `length` bytes of the application area from byte
 * `offset` into `buffer`, with the same argument checks (before the handle)
 * and the same chunking as SM_WriteNonVolatile. Returns SM_OK and the codes
 * of SM_WriteNonVolatile; SM_E_RESPONSE_LENGTH also when the final response
 * carries a length word other than the bytes asked for. After a failure the
 * start of `buffer` may hold the chunks that completed. */
SM_EXPORT uint16_t SM_CALL SM_ReadNonVolatile(uint32_t handle, uint32_t offset, uint8_t* buffer, uint32_t length);

/* SM_WritePublicKey stores the 260-byte `key` in public key slot `keySlot`
 * (0 to 3) of the non-volatile memory; the library does not look inside it.
 * Returns SM_OK; SM_E_NOT_OPEN; SM_E_PUBLIC_SLOT for a slot above 3 (nothing
 * sent); SM_E_EXCHANGE; otherwise the token's status word. */
SM_EXPORT uint16_t SM_CALL SM_WritePublicKey(uint32_t handle, const RsaPublicKeyBlob* key, uint32_t keySlot);

/* SM_ReadPublicKey reads public key slot `keySlot` (0 to 3) into the 260
 * bytes at `buffer`. Returns SM_OK; SM_E_NOT_OPEN; SM_E_PUBLIC_SLOT (nothing
 * sent); SM_E_EXCHANGE; SM_E_RESPONSE_LENGTH when the response length word
 * is not 260; otherwise the token's status word. `buffer` is written only on
 * success. */
SM_EXPORT uint16_t SM_CALL SM_ReadPublicKey(uint32_t handle, RsaPublicKeyBlob* buffer, uint32_t keySlot);

/* SM_WritePrivateKey stores a private key in private key slot `keySlot`
 * (0 to 3, each 720 bytes). `form` 0 or 1: `key` points to 720 bytes passed
 * through unread; form 2: `key` is a 708-byte RsaPrivateKeyBlob, and the
 * slot's last 12 bytes keep their earlier content. The slot is checked
 * before the form: SM_E_PRIVATE_SLOT for a slot above 3, then
 * SM_E_UNSUPPORTED for another form, nothing sent either way. Otherwise as
 * SM_WritePublicKey. The key is wiped from the library's buffer before the
 * call returns. */
SM_EXPORT uint16_t SM_CALL SM_WritePrivateKey(uint32_t handle, const uint8_t* key, uint32_t form, uint32_t keySlot);

/* SM_ReadPrivateKey reads the first 720 (form 0 or 1) or 708 (form 2) bytes
 * of private key slot `keySlot` into `buffer`. Checks and results as
 * SM_WritePrivateKey, plus SM_E_RESPONSE_LENGTH when the response length
 * word is not the form's size; `buffer` is written only on success. */
SM_EXPORT uint16_t SM_CALL SM_ReadPrivateKey(uint32_t handle, uint8_t* buffer, uint32_t form, uint32_t keySlot);

/* SM_WriteSecureMem writes `length` bytes from `data` to the token's
 * 1024-byte secure memory at byte `offset` (which may be odd), presenting
 * the zero-terminated `password`. Checked in this order, nothing sent on a
 * refusal: SM_E_NOT_OPEN; SM_E_LENGTH when offset + length exceeds 1024 (no
 * wrap-around) or the length is 0 or odd; SM_E_PASSWORD for a null
 * password; SM_E_LENGTH when password and data do not fit one request (10
 * bytes of header + padded password + length above 2132). Then SM_OK;
 * SM_E_EXCHANGE; SM_E_PASSWORD for a token status matching 0xC063;
 * otherwise the token's status word. Password and data are wiped from the
 * library's buffer before the call returns. */
SM_EXPORT uint16_t SM_CALL SM_WriteSecureMem(uint32_t handle, uint32_t offset, const uint8_t* data, uint32_t length,
                                             const char* password);

/* SM_ReadSecureMem reads `length` bytes of the secure memory from byte
 * `offset` into `buffer`, presenting `password`. Checks and results as
 * SM_WriteSecureMem (the request limit being 10 + padded password <= 2132),
 * plus SM_E_RESPONSE_LENGTH when the response length word is not `length`.
 * `buffer` is written only on success; password and data are wiped from the
 * library's buffer before the call returns. */
SM_EXPORT uint16_t SM_CALL SM_ReadSecureMem(uint32_t handle, uint32_t offset, uint8_t* buffer, uint32_t length,
                                            const char* password);

/* ---- RSA key management on the token --------------------------------------- */
/* Keys are named by the 16-bit key handle the token assigns; handles come
 * back zero-extended, and of a key handle argument only the low 16 bits are
 * sent. The library keeps no record of keys; closing a module destroys
 * none. Outputs are written only on success. None of these calls applies
 * the 0xC063 rule: a non-zero token status is returned unchanged, before any
 * length check. SM_E_EXCHANGE means the exchange failed and the channel was
 * reset. */

/* SM_GetBasicKeyHandle stores in *keyHandle the handle of basic key
 * `basicKey` (0, 1 or 2). SM_E_UNSUPPORTED, nothing sent, for another
 * number; SM_E_RESPONSE_LENGTH when the token's length word is not 2. */
SM_EXPORT uint16_t SM_CALL SM_GetBasicKeyHandle(uint32_t handle, uint32_t basicKey, uint32_t* keyHandle);

/* SM_GenerateKeyPair lets the token make an RSA key pair and stores the
 * handles of its public and private halves. The response length word is not
 * examined. */
SM_EXPORT uint16_t SM_CALL SM_GenerateKeyPair(uint32_t handle, uint32_t* publicKeyHandle, uint32_t* privateKeyHandle);

/* SM_ImportPublicKey hands the token the 260-byte `key` and stores the new
 * key's handle in *keyHandle. SM_E_RESPONSE_LENGTH when the token's length
 * word is not 2. */
SM_EXPORT uint16_t SM_CALL SM_ImportPublicKey(uint32_t handle, const RsaPublicKeyBlob* key, uint32_t* keyHandle);

/* SM_ImportPrivateKey hands the token a private key in `form` (0 or 1: 720
 * bytes passed through unread; 2: a 708-byte RsaPrivateKeyBlob), with the
 * token's `transferKey` number (low 16 bits), and stores the new key's
 * handle in *keyHandle. SM_E_UNSUPPORTED, nothing sent, for another form;
 * SM_E_RESPONSE_LENGTH when the length word is not 2. The key is wiped from
 * the library's buffer before the call returns. */
SM_EXPORT uint16_t SM_CALL SM_ImportPrivateKey(uint32_t handle, const uint8_t* key, uint32_t transferKey, uint32_t form,
                                               uint32_t* keyHandle);

/* SM_ExportPublicKey copies the public key `keyHandle` into the 260 bytes at
 * `blob`. SM_E_RESPONSE_LENGTH when the length word is not 260. */
SM_EXPORT uint16_t SM_CALL SM_ExportPublicKey(uint32_t handle, uint32_t keyHandle, RsaPublicKeyBlob* blob);

/* SM_ExportPrivateKey copies the private key `keyHandle`, given out under
 * `transferKey`, into `blob` in `form` (720 bytes for 0 or 1, 708 for 2).
 * SM_E_UNSUPPORTED, nothing sent, for another form; SM_E_RESPONSE_LENGTH
 * when the length word is not the form's size. The key is wiped from the
 * library's buffer before the call returns. */
SM_EXPORT uint16_t SM_CALL SM_ExportPrivateKey(uint32_t handle, uint32_t keyHandle, uint8_t* blob, uint32_t transferKey,
                                               uint32_t form);

/* SM_DestroyPublicKey and SM_DestroyPrivateKey remove the key `keyHandle`
 * from the token. Only the status word of the answer is read. */
SM_EXPORT uint16_t SM_CALL SM_DestroyPublicKey(uint32_t handle, uint32_t keyHandle);
SM_EXPORT uint16_t SM_CALL SM_DestroyPrivateKey(uint32_t handle, uint32_t keyHandle);

/* ---- Working keys ------------------------------------------------------------ */

/* Shared by the symmetric functions below (working keys, cipher and MAC
 * streams, key-encryption keys):
 *
 *   - Each first returns SM_E_NOT_OPEN, sending nothing, when the module is
 *     not open. Null pointers follow the rule at the top of this header:
 *     SM_E_NOT_OPEN, nothing sent.
 *   - SM_E_EXCHANGE: the exchange with the device failed and the channel
 *     was reset. Any other non-zero value not listed is the token's status
 *     word, unchanged (no status mapping here).
 *   - Key handles, key specifications, transfer keys and options travel to
 *     the token as their low 16 bits; handles come back zero-extended.
 *   - Key blobs, plaintext and MAC data do not stay in the library's buffers
 *     after the call.
 *
 * Algorithm identifiers of SM_ImportKey and SM_ExportKey: form bits (0x10,
 * 0x20, 0x40, 0x80) OR family bits (0x01, 0x02, 0x100), twelve in all. The
 * key blob is 128 bytes with form 0x40, otherwise 32 bytes for families
 * 0x01 and 0x100 and 48 bytes for family 0x02. All 32 bits must match:
 * any other value (0, 0x13, 0x10011...) is refused with SM_E_UNSUPPORTED
 * before anything is sent. The twelve are named SM_ALG_* near the top of
 * this header, their form and family bits SM_FORM_* and SM_FAMILY_*. */

/* SM_GenerateKey asks the token for a new working key of kind `keySpec`
 * (passed through; the soft token takes the family bits, SM_FAMILY_*) and stores its handle in *keyHandle. Returns SM_OK;
 * SM_E_RESPONSE_LENGTH when the answer does not carry a handle; *keyHandle
 * is written only on success. */
SM_EXPORT uint16_t SM_CALL SM_GenerateKey(uint32_t handle, uint32_t keySpec, uint32_t* keyHandle);

/* SM_ImportKey hands the token the key blob at `blob` (its length follows
 * from `algorithmId`, see above), wrapped as `transferKey` says, and stores
 * the new key's handle in *keyHandle. Returns SM_OK; SM_E_UNSUPPORTED for an
 * unknown `algorithmId` (nothing sent); SM_E_RESPONSE_LENGTH when the answer
 * does not carry a handle. *keyHandle is written only on success. */
SM_EXPORT uint16_t SM_CALL SM_ImportKey(uint32_t handle, const uint8_t* blob, uint32_t transferKey, uint32_t algorithmId,
                                        uint32_t* keyHandle);

/* SM_ExportKey asks the token for the key `keyHandle` as a blob of the form
 * and family of `algorithmId`, wrapped as `transferKey` says, and copies it
 * to `blob` (room for the blob length of `algorithmId`). Returns SM_OK;
 * SM_E_UNSUPPORTED for an unknown `algorithmId` (nothing sent);
 * SM_E_RESPONSE_LENGTH when the token answers with another length. `blob`
 * is written only on success. */
SM_EXPORT uint16_t SM_CALL SM_ExportKey(uint32_t handle, uint32_t keyHandle, uint8_t* blob, uint32_t transferKey,
                                        uint32_t algorithmId);

/* SM_DestroyKey removes the working key `keyHandle` from the token and
 * returns the token's status word (SM_OK when it is gone). */
SM_EXPORT uint16_t SM_CALL SM_DestroyKey(uint32_t handle, uint32_t keyHandle);

/* ---- Cipher streams ------------------------------------------------------------ */

/* A cipher stream is begun by SM_EncryptInit or SM_DecryptInit, fed by any
 * number of Update calls and ended by the Final call. The token keeps the
 * stream's state; the library checks no order of calls. Data of more than
 * 2032 bytes go in 2032-byte chunks, the progress callback being called
 * before each (SM_SetProcessMsg) and SM_StopCurrentTask ending the transfer
 * with SM_E_STOPPED. After a failure in the chunks, the output may hold the
 * chunks that completed before it.
 *
 * Padding, when the Final call's `padding` is non-zero: 1 to 16 bytes, each
 * holding the count, up to a multiple of 16 bytes (PKCS#7 with a 16-byte
 * block). */

/* SM_EncryptInit and SM_DecryptInit begin a stream with the working key
 * `keyHandle`; `cipherOption` (the mode, SM_CIPHER_ECB or SM_CIPHER_CBC)
 * is passed through to the token.
 * Return the token's status word. */
SM_EXPORT uint16_t SM_CALL SM_EncryptInit(uint32_t handle, uint32_t keyHandle, uint32_t cipherOption);

/* SM_EncryptUpdate and SM_DecryptUpdate process `length` bytes of `input`
 * into `output` (room for `length` bytes). `length` must be a non-zero
 * multiple of 16, else SM_E_LENGTH and nothing is sent. SM_E_RESPONSE_LENGTH
 * when the token answers a piece with another length, or a chunk could not
 * be sent or completed. */
SM_EXPORT uint16_t SM_CALL SM_EncryptUpdate(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output);

/* SM_EncryptFinal ends an encrypt stream with `length` bytes of `input` (any
 * length, 0 included). With padding on, the padding is added and `output`
 * needs room for length + 16 - length % 16 bytes; with padding off, for
 * `length` bytes. With padding off and `length` a multiple of 2032 (0
 * included) only chunks are sent: the token's stream is not ended. *outLength is set to 0 first; on SM_OK it
 * holds the bytes written, and after a failure the bytes written before it
 * (the whole chunks, or 0). SM_E_RESPONSE_LENGTH when the last piece comes
 * back with another length. */
SM_EXPORT uint16_t SM_CALL SM_EncryptFinal(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output,
                                           uint32_t padding, uint32_t* outLength);

/* SM_DecryptInit: see SM_EncryptInit. */
SM_EXPORT uint16_t SM_CALL SM_DecryptInit(uint32_t handle, uint32_t keyHandle, uint32_t cipherOption);

/* SM_DecryptUpdate: see SM_EncryptUpdate. */
SM_EXPORT uint16_t SM_CALL SM_DecryptUpdate(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output);

/* SM_DecryptFinal ends a decrypt stream with `length` bytes of `input` into
 * `output` (room for `length` bytes) and sets *outLength to the plaintext
 * bytes written.
 *
 * With padding off any length is accepted; length 0 sends nothing and sets
 * *outLength to 0. With padding on `length` must be a non-zero multiple of
 * 16 (else SM_E_LENGTH, nothing sent); the padding is checked and removed:
 * SM_E_PADDING when the last byte is above 16 or the bytes it counts do not
 * all equal it. A last byte of 0 passes the check and removes nothing.
 *
 * When `length` is a whole number of 2032-byte chunks and padding is on,
 * the plaintext is first collected in a work area, so that `output`
 * receives exactly the unpadded bytes: SM_E_SYSTEM when that area cannot be
 * allocated; on SM_E_PADDING `output` is untouched and *outLength is 0.
 * Otherwise, on SM_E_PADDING the whole chunks are already in `output` and
 * *outLength is untouched. With padding off and a whole number of chunks,
 * *outLength is set to `length` also after a failure; other failures leave
 * *outLength untouched. SM_E_RESPONSE_LENGTH when the token's answer to the
 * last piece carries fewer bytes than the piece, or a chunk could not be
 * sent or completed. */
SM_EXPORT uint16_t SM_CALL SM_DecryptFinal(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output,
                                           uint32_t padding, uint32_t* outLength);

/* ---- MAC streams ----------------------------------------------------------------- */

/* SM_MacInit begins a MAC stream with the working key `keyHandle` and
 * returns the token's status word. */
SM_EXPORT uint16_t SM_CALL SM_MacInit(uint32_t handle, uint32_t keyHandle);

/* SM_MacUpdate feeds `length` bytes of `input` to the MAC stream; `length`
 * must be a non-zero multiple of 16, else SM_E_LENGTH and nothing is sent.
 * Chunks, progress and stop as for the cipher streams. */
SM_EXPORT uint16_t SM_CALL SM_MacUpdate(uint32_t handle, const uint8_t* input, uint32_t length);

/* SM_MacFinal feeds the last `length` bytes (any length, 0 included) and
 * ends the stream, copying the token's 8-byte MAC to `mac`. The library
 * completes the data itself: the t = length % 16 last bytes, then bytes
 * 0xAA, then `macTrailer` least significant byte first, filling 16 bytes
 * (t <= 12) or 32 bytes (t >= 13). This final block is sent also for empty
 * data. SM_E_RESPONSE_LENGTH when the token's answer is not 8 bytes; `mac`
 * is written only on success. */
SM_EXPORT uint16_t SM_CALL SM_MacFinal(uint32_t handle, const uint8_t* input, uint32_t length, uint32_t macTrailer,
                                       uint8_t* mac);

/* ---- Key-encryption keys ----------------------------------------------------------- */

/* Key-encryption-key forms (SM_KEK_FORM_*): 0 and 2 take 32-byte blobs, 1
 * a 128-byte blob; any other value (all 32 bits count) is refused with
 * SM_E_UNSUPPORTED before anything is sent. */

/* SM_ImportKEK hands the token the key-encryption-key blob at `blob`, of
 * form `kekForm`, wrapped as `transferKey` says, and stores the new key's
 * handle in *keyHandle. SM_E_RESPONSE_LENGTH when the answer does not carry
 * a handle; *keyHandle is written only on success. */
SM_EXPORT uint16_t SM_CALL SM_ImportKEK(uint32_t handle, const uint8_t* blob, uint32_t transferKey, uint32_t kekForm,
                                        uint32_t* keyHandle);

/* SM_DestroyKEK removes the key-encryption key `keyHandle` from the token
 * and returns the token's status word. */
SM_EXPORT uint16_t SM_CALL SM_DestroyKEK(uint32_t handle, uint32_t keyHandle);

/* SM_WriteSpecKEK stores a blob of form `kekForm` in special slot `slot`
 * (0 to 3, 128 bytes each, in the token's non-volatile memory). A 32-byte
 * blob leaves the rest of its slot as it was. SM_E_KEK_SLOT when `slot` is
 * above 3, checked before the form; nothing is sent then. */
SM_EXPORT uint16_t SM_CALL SM_WriteSpecKEK(uint32_t handle, const uint8_t* blob, uint32_t kekForm, uint32_t slot);

/* SM_ReadSpecKEK copies the first 32 or 128 bytes (by `kekForm`) of special
 * slot `slot` to `blob`. Checks as SM_WriteSpecKEK; SM_E_RESPONSE_LENGTH
 * when the token answers with another length. `blob` is written only on
 * success. */
SM_EXPORT uint16_t SM_CALL SM_ReadSpecKEK(uint32_t handle, uint8_t* blob, uint32_t kekForm, uint32_t slot);

/* ---- Raw RSA, digests and signatures ------------------------------------------------ */

/* SM_PublicKeyCalc applies the public-key operation of the token's RSA key
 * `keyHandle` (low 16 bits sent) to the 128-byte block at `input`, a
 * big-endian number, and writes the 128-byte result to `output`. The block
 * is neither padded nor examined. Returns SM_OK; SM_E_NOT_OPEN when the
 * module is not open (nothing sent); SM_E_EXCHANGE when the exchange failed
 * (the channel was reset); the token's status word unchanged when it refuses;
 * SM_E_RESPONSE_LENGTH when the answer does not carry exactly 128 bytes.
 * `output` is written only on success. */
SM_EXPORT uint16_t SM_CALL SM_PublicKeyCalc(uint32_t handle, uint32_t keyHandle, const uint8_t* input, uint8_t* output);

/* SM_PrivateKeyCalc is SM_PublicKeyCalc with the private-key operation of
 * the token's RSA key `keyHandle`; the same results. */
SM_EXPORT uint16_t SM_CALL SM_PrivateKeyCalc(uint32_t handle, uint32_t keyHandle, const uint8_t* input, uint8_t* output);

/* SM_HashBlock writes the 16-byte MD5 digest of the `dataLength` bytes at
 * `data` to `digest` and 16 to *digestSize. It runs on the host and never
 * looks at `handle`: any value, 0 included, gives the same result. `data` is
 * not read when `dataLength` is 0. Returns SM_OK; SM_E_SYSTEM only when the
 * digest cannot be set up (out of memory). */
SM_EXPORT uint16_t SM_CALL SM_HashBlock(uint32_t handle, const uint8_t* data, uint32_t dataLength, uint8_t* digest,
                                        uint32_t* digestSize);

/* SM_Signature signs the `dataLength` bytes at `data` with the token's
 * private key `keyHandle` and writes the 128-byte signature to `signature`.
 * The data is digested with MD5 on the host and never sent; the token
 * applies its private-key operation to the block
 *
 *   00 01 FF..FF (109 bytes) 00 <MD5 digest, 16 bytes>
 *
 * Note: the block holds the bare digest with no DigestInfo, so these are NOT
 * RSASSA-PKCS1-v1_5 signatures: generic PKCS #1 verifiers refuse them. Only
 * SM_Verify, or a peer that builds the same block, accepts them. Returns the
 * results of SM_PrivateKeyCalc (SM_E_NOT_OPEN before anything is digested),
 * or SM_E_SYSTEM when the digest cannot be set up; `signature` is written
 * only on success. */
SM_EXPORT uint16_t SM_CALL SM_Signature(uint32_t handle, uint32_t keyHandle, const uint8_t* data, uint32_t dataLength,
                                        uint8_t* signature);

/* SM_Verify checks a signature made by SM_Signature: the token applies the
 * public-key operation of `keyHandle` to the 128 bytes at `signature`, and
 * the result must equal, in all 128 bytes, the block SM_Signature builds
 * from the MD5 digest of `data`. Returns SM_OK when it does; SM_E_VERIFY
 * when it does not (a result without 01 in its second byte is refused
 * before `data` is read, but a null `data` with a non-zero `dataLength` is
 * refused with SM_E_NOT_OPEN before anything is sent); otherwise the failure of the key operation as
 * SM_PublicKeyCalc reports it (SM_E_NOT_OPEN, SM_E_EXCHANGE,
 * SM_E_RESPONSE_LENGTH or the token's status word), never SM_E_VERIFY for
 * those. */
SM_EXPORT uint16_t SM_CALL SM_Verify(uint32_t handle, uint32_t keyHandle, const uint8_t* data, uint32_t dataLength,
                                     const uint8_t* signature);

/* ---- Certificates ------------------------------------------------------------------- */

/* Certificate text. SM_ExtractPublicKey and SM_VerifyCert accept PEM text
 * more strictly than general PEM readers: "-----BEGIN CERTIFICATE-----"
 * and a line feed as the very first bytes, the Base64 body, and
 * "-----END CERTIFICATE-----" and a line feed as the very last bytes before
 * the terminating NUL. Anything before the header or after the footer's
 * line feed (a blank line, a second line feed, a carriage return, i.e.
 * CRLF line ends) makes the text unacceptable. */

/* SM_GetCert reads the certificate in slot `slot` (0, 1 or 2) of the token
 * into the caller's 2048-byte buffer `certificate`: the certificate's bytes
 * (at most 2044), then zero bytes to the end of the buffer, so that a PEM
 * certificate can be passed to SM_ExtractPublicKey as it is. The bytes are
 * not interpreted. Returns SM_OK; SM_E_NOT_OPEN when the module is not open;
 * SM_E_CERT_SLOT for any other slot value (nothing sent); SM_E_EXCHANGE when
 * the exchange failed; the token's status word unchanged when it refuses;
 * SM_E_RESPONSE_LENGTH when the token reports an empty certificate or more
 * than 2044 bytes. The buffer is written only on success. */
SM_EXPORT uint16_t SM_CALL SM_GetCert(uint32_t handle, uint32_t slot, char* certificate);

/* SM_ExtractPublicKey takes the RSA public key of the PEM certificate in the
 * 2048-byte buffer `certificate` (text up to its first NUL) and writes it
 * to *publicKey as an RsaPublicKeyBlob: `bits`, the modulus and the public
 * exponent right-aligned in their 128-byte fields. Runs on the host and
 * sends nothing, but needs an open module (else SM_E_NOT_OPEN). Exactly 2048
 * bytes are read at most. Returns SM_OK; SM_E_NO_PUBLIC_KEY when the buffer
 * holds no NUL, the text is not an accepted certificate (see above), or its
 * key is not RSA (DSA, EC...) or has a modulus above 1024 bits; a null
 * `certificate` gives SM_E_NO_PUBLIC_KEY too. *publicKey is written only on
 * success. */
SM_EXPORT uint16_t SM_CALL SM_ExtractPublicKey(uint32_t handle, const char* certificate, RsaPublicKeyBlob* publicKey);

/* SM_VerifyCert checks that the signature of the NUL-terminated PEM
 * certificate `certificate` verifies with the public key of the
 * NUL-terminated PEM certificate `issuerCertificate`, with the digest the
 * certificate's signature algorithm names (MD5, SHA-1, SHA-256...).
 *
 * This checks the signature ONLY. It is not path validation: names,
 * validity dates, key usage, basic constraints, other extensions and
 * revocation of either certificate are not looked at, and the issuer
 * certificate is trusted as given. A caller that needs a trusted chain must
 * validate it by other means.
 *
 * Runs on the host and sends nothing, but needs an open module (else
 * SM_E_NOT_OPEN). Returns SM_OK when the signature verifies; SM_E_VERIFY
 * when it does not, or when either text is not an accepted certificate (see
 * above) or is null; SM_E_NO_PUBLIC_KEY when the issuer's public key cannot
 * be taken from its certificate. */
SM_EXPORT uint16_t SM_CALL SM_VerifyCert(uint32_t handle, const char* certificate, const char* issuerCertificate);

#ifdef __cplusplus
}
#endif

#endif /* SECMODULE_SECMODULE_H */
