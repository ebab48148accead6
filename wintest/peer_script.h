// What the scripted peer (peer/trnusb_peer.cpp) does with each exchange
// request (code 0x222050) it receives through the test driver: the first
// input byte says how it answers, so that a test program under Wine scripts
// the peer through its own requests. Shared by the peer and the Win32 tests.
//
// Other codes: a registration or unregistration succeeds; a channel reset
// succeeds for the input u32 0 and a pipe reset for u32 0..3, anything else
// fails with EINVAL, as does a code the peer does not know.
#pragma once

#include <cstdint>

namespace sm::wintest {

enum class PeerOp : std::uint8_t {
  // Output: the rest of the input, bytes in reverse order (cut to the output
  // offered).
  kEcho = 'E',
  // Held unanswered until the next request on the connection arrives; that
  // one is answered first, then this one (as kEcho).
  kHoldUntilNext = 'H',
  // Fails with the errno value in the second input byte, no output.
  kFail = 'F',
  // The token is removed: a removal notice, then error 19 for this request
  // and any held one, then the connection is closed.
  kRemove = 'X',
  // A reply with one byte more output than the request offered: a broken
  // connection for the driver.
  kTooLong = 'L',
};


}  // namespace sm::wintest
