// The soft token's commands. Hash streams.
#include "token/token.h"

#include <array>

#include "token/token_internal.h"

namespace sm::softtoken {

using namespace detail;

// Mode 0 starts from the caller's 32 bytes; modes 1 and 2 choose the starting value and return it,
// since the caller needs it to repeat the hash.
Response Token::HashInit(Channel& c, const Request& r) {
  const std::uint16_t mode = r.Word(4);
  if (mode == 0) {
    if (!r.Has(38)) return Malformed();
    c.hash.Init(r.Bytes(6, 32));
    return Reply(Status::kOk);
  }
  std::array<std::uint8_t, 32> iv{};
  if (mode == 1) {
    iv = Mdc2Aes::StandardIv();
  } else if (mode == 2) {
    if (!RandomBytes(iv)) return Reply(Status::kInternal);
  } else {
    return Reply(Status::kWrongParameter);
  }
  c.hash.Init(iv);
  return Data(iv);
}

Response Token::HashUpdate(Channel& c, const Request& r, bool final) {
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(6 + n)) return Malformed();
  if (!c.hash.active()) return Reply(Status::kConditionsNotSatisfied);
  // Input must be whole blocks, as no padding is added. A bad length leaves the stream usable
  // unless this was the final call, which ends it either way.
  if (n % Mdc2Aes::kBlockLength != 0) {
    if (final) c.hash.Reset();
    return Reply(Status::kWrongLength);
  }
  if (!c.hash.Update(r.Bytes(6, n))) return Reply(Status::kInternal);
  if (!final) return Reply(Status::kOk);
  // Copied before Reset ends the stream.
  const auto digest = c.hash.state();
  c.hash.Reset();
  return Data(digest);
}

}  // namespace sm::softtoken
