// The library's status codes, named after the public SM_ codes.
#pragma once

#include <cstdint>

#include "secmodule/secmodule.h"

namespace sm {

// The result of every operation: 0 for success, a library code below, or a
// token status word passed on unchanged.
using StatusCode = std::uint16_t;

enum Status : StatusCode {
  kOk = SM_OK,
  kOpenFailed = SM_E_OPEN_FAILED,
  kNotOpen = SM_E_NOT_OPEN,
  kNullArgument = SM_E_PASSWORD,
  kNullSysCard = SM_E_NULL_SYSCARD,
  kLengthRule = SM_E_LENGTH,
  kUnsupported = SM_E_UNSUPPORTED,
  kBadPadding = SM_E_PADDING,
  kVerifyFailed = SM_E_VERIFY,
  kBadCertSlot = SM_E_CERT_SLOT,
  kBadKekSlot = SM_E_KEK_SLOT,
  kBadPublicSlot = SM_E_PUBLIC_SLOT,
  kBadPrivateSlot = SM_E_PRIVATE_SLOT,
  kSystemObject = SM_E_SYSTEM,
  kStopped = SM_E_STOPPED,
  kExchangeFailed = SM_E_EXCHANGE,
  kResponseLength = SM_E_RESPONSE_LENGTH,
  kNoBinding = SM_E_NO_BINDING,
  kNoPublicKey = SM_E_NO_PUBLIC_KEY,
};

// Every code of the enum, in ascending order. The public table of names
// and messages (secmodule_status.h) lists the same codes; a test keeps the
// two in step.
inline constexpr Status kAllStatuses[] = {kOk, kOpenFailed, kNotOpen, kNullArgument, kNullSysCard, kLengthRule,
                                          kUnsupported, kBadPadding, kVerifyFailed, kBadCertSlot, kBadKekSlot,
                                          kBadPublicSlot, kBadPrivateSlot, kSystemObject, kStopped,
                                          kExchangeFailed, kResponseLength, kNoBinding, kNoPublicKey};

}  // namespace sm
