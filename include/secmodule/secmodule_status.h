/* secmodule status codes: names and messages.
 *
 * SM_StatusName and SM_StatusMessage return static text for every SM_OK /
 * SM_E_* code of secmodule.h and for every token status word secmodule.h
 * names (SM_SW_*, the wrong-PIN words 63 Cx included), and NULL for any
 * other value. SM_IsLibraryStatus tells the library's own codes from the
 * token's words. Header-only, and C89 like secmodule.h: the functions are
 * not exported by the library. */
#ifndef SECMODULE_SECMODULE_STATUS_H
#define SECMODULE_SECMODULE_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include "secmodule/secmodule.h"

#ifdef __cplusplus
extern "C" {
#endif

/* static inline where the language has it (C99, C++), the compiler's own
 * spelling of it in C89, so that unused functions draw no warning. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define SM_STATUS_INLINE static inline
#elif defined(__GNUC__)
#define SM_STATUS_INLINE static __inline__
#elif defined(_MSC_VER)
#define SM_STATUS_INLINE static __inline
#else
#define SM_STATUS_INLINE static
#endif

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

/* Every token status word secmodule.h names, in the order it lists them. */
static const SM_StatusInfo SM_TOKEN_STATUS_TABLE[] = {
    {SM_SW_WRONG_LENGTH, "SM_SW_WRONG_LENGTH", "the token cannot take that data length"},
    {SM_SW_MEMORY_FAILURE, "SM_SW_MEMORY_FAILURE", "the token's store refused the change"},
    {SM_SW_UNKNOWN_CHANNEL, "SM_SW_UNKNOWN_CHANNEL", "the token does not know this channel"},
    {SM_SW_SECURITY_NOT_SATISFIED, "SM_SW_SECURITY_NOT_SATISFIED", "the command needs a login"},
    {SM_SW_BLOCKED, "SM_SW_BLOCKED", "the PIN or password is blocked"},
    {SM_SW_CONDITIONS_NOT_SATISFIED, "SM_SW_CONDITIONS_NOT_SATISFIED", "no stream of that kind is running"},
    {SM_SW_NOT_ALLOWED, "SM_SW_NOT_ALLOWED", "the key may not leave in that form or may not be destroyed"},
    {SM_SW_WRONG_DATA, "SM_SW_WRONG_DATA", "the token refused the data (check value, structure or range)"},
    {SM_SW_NOT_FOUND, "SM_SW_NOT_FOUND", "the certificate slot is empty"},
    {SM_SW_NO_SPACE, "SM_SW_NO_SPACE", "a key or channel table on the token is full"},
    {SM_SW_WRONG_PARAMETER, "SM_SW_WRONG_PARAMETER", "the token does not know that key type, form, mode or option"},
    {SM_SW_KEY_NOT_FOUND, "SM_SW_KEY_NOT_FOUND", "no key of the needed kind under that handle"},
    {SM_SW_OUT_OF_RANGE, "SM_SW_OUT_OF_RANGE", "the range is outside the token's memory"},
    {SM_SW_UNKNOWN_COMMAND, "SM_SW_UNKNOWN_COMMAND", "the token does not know the command"},
    {SM_SW_INTERNAL, "SM_SW_INTERNAL", "the token's cryptographic library failed"},
};

/* The sixteen words 63 C0 to 63 CF share one entry. */
static const SM_StatusInfo SM_WRONG_SECRET_STATUS = {
    0xC063u, "SM_SW_WRONG_SECRET", "wrong PIN or password (the low four bits of SW2 count the tries left)"};

/* The entry of `code` in `table`, or NULL. */
SM_STATUS_INLINE const SM_StatusInfo* SM_FindStatusIn(const SM_StatusInfo* table, size_t count, uint16_t code) {
  size_t i;
  for (i = 0; i < count; ++i) {
    if (table[i].code == code) return &table[i];
  }
  return NULL;
}

/* 1 when `code` is SM_OK or one of the library's SM_E_* codes, else 0. */
SM_STATUS_INLINE int SM_IsLibraryStatus(uint16_t code) {
  return SM_FindStatusIn(SM_STATUS_TABLE, sizeof SM_STATUS_TABLE / sizeof SM_STATUS_TABLE[0], code) != NULL;
}

SM_STATUS_INLINE const SM_StatusInfo* SM_FindStatus(uint16_t code) {
  const SM_StatusInfo* info =
      SM_FindStatusIn(SM_STATUS_TABLE, sizeof SM_STATUS_TABLE / sizeof SM_STATUS_TABLE[0], code);
  if (info == NULL) {
    info = SM_FindStatusIn(SM_TOKEN_STATUS_TABLE, sizeof SM_TOKEN_STATUS_TABLE / sizeof SM_TOKEN_STATUS_TABLE[0],
                           code);
  }
  if (info == NULL && SM_SW_IS_WRONG_SECRET(code)) info = &SM_WRONG_SECRET_STATUS;
  return info;
}

/* The macro name of `code` ("SM_E_NOT_OPEN", "SM_SW_NO_SPACE"), or NULL. */
SM_STATUS_INLINE const char* SM_StatusName(uint16_t code) {
  const SM_StatusInfo* info = SM_FindStatus(code);
  return info != NULL ? info->name : NULL;
}

/* A short message for `code`, or NULL. */
SM_STATUS_INLINE const char* SM_StatusMessage(uint16_t code) {
  const SM_StatusInfo* info = SM_FindStatus(code);
  return info != NULL ? info->message : NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* SECMODULE_SECMODULE_STATUS_H */
