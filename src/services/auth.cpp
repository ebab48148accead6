// User authentication: login, logout, password change and the system-card
// text. The library keeps no login state and never transforms or stores the
// strings; each operation is one exchange. Every request that carries a
// string is wiped from the CommandBuffer once its exchange is over.
#include "services/auth.h"

#include "base/command_codes.h"
#include "services/strings.h"

namespace sm::services {
namespace {

// The string requests clear this much of the CommandBuffer first.
constexpr std::size_t kStringRequestZeroBytes = 100;
// The login exchange always hands over this many bytes each way; the
// password must end within it.
constexpr std::size_t kLoginExchange = 2048;
constexpr std::size_t kLoginPasswordLimit = kLoginExchange - 6;                      // 2042
constexpr std::size_t kSysCardLimit = kCommandBufferSize - 4;               // 2128
constexpr std::size_t kPasswordPairLimit = kCommandBufferSize - 8;          // 2124

constexpr Expect kMapped{.mapStatus = true};

}  // namespace

StatusCode Login(SecModule& module, const char* password) {
  if (!module.IsOpen()) return kNotOpen;
  if (password == nullptr) return kNullArgument;
  const TokenString secret(password);
  if (secret.padded > kLoginPasswordLimit) return kLengthRule;

  FrameWriter writer = module.BeginCommand(command::kLogin, kStringRequestZeroBytes);
  writer.U16(secret.words());
  secret.WriteTo(writer);
  if (!writer.ok()) return kLengthRule;
  // Bytes 6 + n to 2047 go along as they are; the token ignores them.
  const StatusCode status = module.Transact(kLoginExchange, kLoginExchange, kMapped);
  module.WipeBuffer(kLoginExchange);
  return status;
}

StatusCode Logout(SecModule& module) {
  if (!module.IsOpen()) return kNotOpen;
  module.BeginCommand(command::kLogout);
  // Unlike the string commands, the logout passes every status word on.
  return module.Transact(4, kStatusResponseSize);
}

StatusCode ChangeUserPassword(SecModule& module, const char* firstPassword, const char* secondPassword) {
  if (!module.IsOpen()) return kNotOpen;
  if (firstPassword == nullptr || secondPassword == nullptr) return kNullArgument;
  const TokenString first(firstPassword);
  const TokenString second(secondPassword);
  if (first.padded > kPasswordPairLimit || second.padded > kPasswordPairLimit - first.padded) return kLengthRule;

  FrameWriter writer = module.BeginCommand(command::kChangePassword, kStringRequestZeroBytes);
  writer.U16(first.words()).U16(second.words());
  first.WriteTo(writer);
  second.WriteTo(writer);
  if (!writer.ok()) return kLengthRule;
  const std::size_t sent = writer.size();
  const StatusCode status = module.Transact(sent, kStatusResponseSize, kMapped);
  module.WipeBuffer(sent);
  return status;
}

StatusCode LoadSysCard(SecModule& module, const char* sysCardText) {
  if (!module.IsOpen()) return kNotOpen;
  if (sysCardText == nullptr) return kNullSysCard;
  const TokenString text(sysCardText);
  if (text.padded > kSysCardLimit) return kLengthRule;

  // No length word: the text starts right after the channel number.
  FrameWriter writer = module.BeginCommand(command::kSysCard, kStringRequestZeroBytes);
  text.WriteTo(writer);
  if (!writer.ok()) return kLengthRule;
  const std::size_t sent = writer.size();
  const StatusCode status = module.Transact(sent, kStatusResponseSize, kMapped);
  module.WipeBuffer(sent);
  return status;
}

}  // namespace sm::services
