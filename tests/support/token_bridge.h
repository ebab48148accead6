// The Windows side of the soft token behind the test driver: the port and
// secret the driver reads from its service key
// (HKLM\System\CurrentControlSet\Services\trnusb, PeerPort and PeerSecret),
// and control lines to the soft token over its loopback TCP listener (the
// handshake of devsvc/tcp_bridge.h with the control role).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "devsvc/tcp_bridge.h"

namespace sm::test {

struct BridgePeer {
  std::uint16_t port = 0;
  std::array<std::uint8_t, devsvc::kSecretSize> secret{};
};

// False when the values are missing or malformed.
bool ReadBridgePeer(BridgePeer& peer);
bool WriteBridgePeer(const BridgePeer& peer);

// The client's side of the handshake on the connected socket `s` (a
// SOCKET) to `peer` (or to a supervisor with this port and secret): true
// once the service proved the secret and was sent the answer for `role`.
// When the service does not prove it, nothing but the hello was sent.
bool ClientHandshake(std::uintptr_t s, const BridgePeer& peer, std::uint32_t role);

// Sends one control line ("remove", "insert", "fail 2", "status"...) and
// returns the reply line with its '\n', or "" when the soft token cannot be
// reached or closes the connection unanswered.
std::string BridgeControl(const BridgePeer& peer, const std::string& line);

}  // namespace sm::test
