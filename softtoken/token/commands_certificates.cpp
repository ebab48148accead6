// The soft token's commands. Certificates.
#include "token/token.h"

#include <algorithm>

#include "token/token_internal.h"

namespace sm::softtoken {

using namespace detail;

// Slots 0 to 2 exist, and an entry with empty text counts as absent. Longer text is cut to its
// first 2044 bytes, with no sign of the cut in the reply.
Response Token::Certificate(const Request& r) {
  const std::uint16_t slot = r.Word(4);
  if (slot > 2) return Reply(Status::kWrongParameter);
  auto it = state_.certificates.find(slot);
  if (it == state_.certificates.end() || it->second.pem.empty()) return Reply(Status::kNotFound);
  const std::string& pem = it->second.pem;
  return Data(ByteView(reinterpret_cast<const std::uint8_t*>(pem.data()), std::min<std::size_t>(pem.size(), 2044)));
}

}  // namespace sm::softtoken
