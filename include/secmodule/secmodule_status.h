/* secmodule status codes: names and messages for the library's own codes.
 *
 * SM_StatusName and SM_StatusMessage return static text for every SM_OK /
 * SM_E_* code of secmodule.h, and NULL for any other value, which is a
 * status word of the token passed on unchanged. Header-only: the functions
 * are not exported by the library. */
#ifndef SECMODULE_SECMODULE_STATUS_H
#define SECMODULE_SECMODULE_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include "secmodule/secmodule.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status 9 under the name that says what it means for a caller: a password
 * or text argument is null, or the token refused the password (a wrong PIN
 * or secure-memory password). SM_E_NULL_ARGUMENT, its first name, stays
 * defined in secmodule.h with the same value. */
#define SM_E_PASSWORD SM_E_NULL_ARGUMENT

typedef struct SM_StatusInfo {
  uint16_t code;
  const char* name;
  const char* message;
} SM_StatusInfo;

/* Every library code, in ascending order. */
static const SM_StatusInfo SM_STATUS_TABLE[] = {
    {SM_OK, "SM_OK", "success"},
    {SM_E_OPEN_FAILED, "SM_E_OPEN_FAILED", "the module could not be opened"},
    {SM_E_NOT_OPEN, "SM_E_NOT_OPEN", "the module is not open"},
    {SM_E_PASSWORD, "SM_E_PASSWORD", "a password or text argument is null, or the token refused the password"},
    {SM_E_NULL_SYSCARD, "SM_E_NULL_SYSCARD", "the system-card text is missing"},
    {SM_E_LENGTH, "SM_E_LENGTH", "a length or offset is not allowed"},
    {SM_E_UNSUPPORTED, "SM_E_UNSUPPORTED", "unknown algorithm, key form or basic key"},
    {SM_E_PADDING, "SM_E_PADDING", "the padding of the decrypted data is wrong"},
    {SM_E_VERIFY, "SM_E_VERIFY", "the signature or certificate does not verify"},
    {SM_E_CERT_SLOT, "SM_E_CERT_SLOT", "no such certificate slot"},
    {SM_E_KEK_SLOT, "SM_E_KEK_SLOT", "no such key-encryption-key slot"},
    {SM_E_PUBLIC_SLOT, "SM_E_PUBLIC_SLOT", "no such public key slot"},
    {SM_E_PRIVATE_SLOT, "SM_E_PRIVATE_SLOT", "no such private key slot"},
    {SM_E_SYSTEM, "SM_E_SYSTEM", "a system object or work area could not be created"},
    {SM_E_STOPPED, "SM_E_STOPPED", "the transfer was stopped"},
    {SM_E_EXCHANGE, "SM_E_EXCHANGE", "the exchange with the device failed"},
    {SM_E_RESPONSE_LENGTH, "SM_E_RESPONSE_LENGTH", "the device's response has the wrong length"},
    {SM_E_NO_BINDING, "SM_E_NO_BINDING", "binding information is not available"},
    {SM_E_NO_PUBLIC_KEY, "SM_E_NO_PUBLIC_KEY", "the certificate has no usable RSA public key"},
};

static inline const SM_StatusInfo* SM_FindStatus(uint16_t code) {
  size_t i;
  for (i = 0; i < sizeof SM_STATUS_TABLE / sizeof SM_STATUS_TABLE[0]; ++i) {
    if (SM_STATUS_TABLE[i].code == code) return &SM_STATUS_TABLE[i];
  }
  return NULL;
}

static inline const char* SM_StatusName(uint16_t code) {
  const SM_StatusInfo* info = SM_FindStatus(code);
  return info != NULL ? info->name : NULL;
}

static inline const char* SM_StatusMessage(uint16_t code) {
  const SM_StatusInfo* info = SM_FindStatus(code);
  return info != NULL ? info->message : NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* SECMODULE_SECMODULE_STATUS_H */
