// The soft token's commands. Information: self-test, version, status, resources, random bytes, echo.
#include "token/token.h"

#include <algorithm>

#include "token/token_internal.h"

namespace sm::softtoken {

using namespace detail;

// Failures are reported as bits in a normal data reply, not as an error status. With no text sent,
// the system-card comparison is skipped.
Response Token::Test(const Request& r) {
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(6 + n)) return Malformed();
  std::uint32_t result = 0;
  if (!SelfTestCiphers()) result |= 1u << 0;
  {
    std::uint8_t probe[16];
    if (!RandomBytes(probe)) result |= 1u << 2;
  }
  if (n > 0) {
    const ByteView text = StringField(r.Bytes(6, n));
    if (!EqualConstantTime(text, state_.token.syscard)) {
      result |= 1u << 8;
    }
  }
  std::uint8_t d[4];
  StoreU32(d, result);
  return Data(d);
}

Response Token::Version(const Request&) {
  std::uint8_t d[10];
  StoreU32(d, kFirmwareVersion);
  StoreU32(d + 4, state_.token.serial);
  StoreU16(d + 8, kInterfaceVersion);
  return Data(d);
}

// Packs flags and counters into one word. A logged-in channel with 3 tries left on both counters
// and no active streams gives 0x1 + 0x300 + 0x3000 = 0x3301. Each counter has four bits, so values
// above 15 would be cut.
Response Token::ModuleStatus(Channel& c, const Request&) {
  std::uint32_t s = 0;
  if (c.loggedIn) s |= 1u << 0;
  if (state_.token.pinTries == 0) s |= 1u << 1;
  if (state_.token.smTries == 0) s |= 1u << 2;
  s |= (state_.token.pinTries & 0xFu) << 8;
  s |= (state_.token.smTries & 0xFu) << 12;
  if (c.encrypt.active() || c.decrypt.active()) s |= 1u << 16;
  if (c.mac.active()) s |= 1u << 17;
  if (c.hash.active()) s |= 1u << 18;
  std::uint8_t d[4];
  StoreU32(d, s);
  return Data(d);
}

// Reports free places, not used ones, as two 16-bit counts: working keys, then RSA keys.
Response Token::Resources(const Request&) {
  std::uint8_t d[4];
  StoreU16(d, static_cast<std::uint16_t>(kMaxWorkingKeys - workingKeys_.size()));
  StoreU16(d + 2, static_cast<std::uint16_t>(kMaxRsaKeys - rsa_.size()));
  return Data(d);
}

// The request counts 16-bit words, so 8 asks for 16 bytes. They are written straight into the
// reply frame, behind its first 4 bytes.
Response Token::Random(const Request& r) {
  const std::size_t n = 2u * r.Word(4);
  if (n > kChunkSize) return Reply(Status::kWrongLength);
  Response out = Frame(n);
  if (!RandomBytes(std::span<std::uint8_t>(out.frame).subspan(4))) return Reply(Status::kInternal);
  return out;
}

Response Token::Echo(const Request& r) {
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(6 + n)) return Malformed();
  return Data(r.Bytes(6, n));
}

}  // namespace sm::softtoken
