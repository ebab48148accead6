// The loopback TCP form of a device connection, for a client that cannot
// reach the Unix socket (the Windows test driver under Wine, whose Winsock
// has no AF_UNIX).
//
// A TCP connection to the service begins with a handshake:
//
//   client:  kSecretSize bytes of the service's secret, then a u32 LE role
//   service: for kRoleDevice, one admission reply: a reply header with tag
//            kAdmissionTag, error 0 (the token is in; the connection is now a
//            device connection) or 19 (the token is out; the service closes
//            the connection), no output
//
// A wrong or short secret, or an unknown role, ends the connection without a
// byte in answer. After admission the connection speaks the request and reply
// messages of wire_format.h, with two differences from the Unix socket: a
// registration's input is the client's 4-byte handle of its event, which the
// client keeps itself (the service only acknowledges it), and a removal first
// sends every such connection the removal notice (a reply with tag
// kRemovalNoticeTag, error 19, no output, answering no request), on which the
// client sets its registered events.
//
// A kRoleControl connection carries one control line ending in '\n' and gets
// one line back, as the service's control socket does.
//
// Shared by the soft token, the test driver, its peers and the tests; header
// only, with no dependency beyond <cstdint>, so that the driver can use it.
#pragma once

#include <cstdint>

namespace sm::devsvc {

inline constexpr std::uint32_t kSecretSize = 32;
inline constexpr std::uint32_t kRoleDevice = 1;
inline constexpr std::uint32_t kRoleControl = 2;
// Bytes the client sends before anything else: the secret and the role.
inline constexpr std::uint32_t kHandshakeSize = kSecretSize + 4;
// No request carries these tags: clients number theirs from 1 and skip the
// last value.
inline constexpr std::uint32_t kAdmissionTag = 0;
inline constexpr std::uint32_t kRemovalNoticeTag = 0xFFFFFFFF;

}  // namespace sm::devsvc
