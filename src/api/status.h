// The library's status codes: one enum, one table of names and messages.
#pragma once

#include <cstdint>
#include <string_view>

namespace sm {

// The result of every operation: 0 for success, a library code below, or a
// token status word passed on unchanged.
using StatusCode = std::uint16_t;

enum Status : StatusCode {
  kOk = 0,
  kOpenFailed = 1,
  kNotOpen = 5,
  kNullArgument = 9,
  kNullSysCard = 10,
  kLengthRule = 17,
  kUnsupported = 19,
  kBadPadding = 21,
  kVerifyFailed = 22,
  kBadCertSlot = 23,
  kBadKekSlot = 24,
  kBadPublicSlot = 25,
  kBadPrivateSlot = 26,
  kSystemObject = 27,
  kStopped = 28,
  kExchangeFailed = 29,
  kResponseLength = 30,
  kNoBinding = 31,
  kNoPublicKey = 34,
};

struct StatusInfo {
  StatusCode code;
  std::string_view name;
  std::string_view message;
};

// Every library code, in ascending order.
inline constexpr StatusInfo kStatusTable[] = {
    {kOk, "SM_OK", "success"},
    {kOpenFailed, "SM_E_OPEN_FAILED", "the module could not be opened"},
    {kNotOpen, "SM_E_NOT_OPEN", "the module is not open"},
    {kNullArgument, "SM_E_NULL_ARGUMENT", "a password or text is missing, or the token refused it"},
    {kNullSysCard, "SM_E_NULL_SYSCARD", "the system-card text is missing"},
    {kLengthRule, "SM_E_LENGTH", "a length or offset is not allowed"},
    {kUnsupported, "SM_E_UNSUPPORTED", "unknown algorithm, key form or basic key"},
    {kBadPadding, "SM_E_PADDING", "the padding of the decrypted data is wrong"},
    {kVerifyFailed, "SM_E_VERIFY", "the signature or certificate does not verify"},
    {kBadCertSlot, "SM_E_CERT_SLOT", "no such certificate slot"},
    {kBadKekSlot, "SM_E_KEK_SLOT", "no such key-encryption-key slot"},
    {kBadPublicSlot, "SM_E_PUBLIC_SLOT", "no such public key slot"},
    {kBadPrivateSlot, "SM_E_PRIVATE_SLOT", "no such private key slot"},
    {kSystemObject, "SM_E_SYSTEM", "a system object or work area could not be created"},
    {kStopped, "SM_E_STOPPED", "the transfer was stopped"},
    {kExchangeFailed, "SM_E_EXCHANGE", "the exchange with the device failed"},
    {kResponseLength, "SM_E_RESPONSE_LENGTH", "the device's response has the wrong length"},
    {kNoBinding, "SM_E_NO_BINDING", "binding information is not available"},
    {kNoPublicKey, "SM_E_NO_PUBLIC_KEY", "the certificate has no usable RSA public key"},
};

// The entry for a library code, or nullptr for a token status word.
constexpr const StatusInfo* FindStatus(StatusCode code) {
  for (const StatusInfo& info : kStatusTable) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

}  // namespace sm
