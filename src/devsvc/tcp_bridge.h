// The loopback TCP form of a device connection, for a client that cannot
// reach the Unix socket (the Windows test driver under Wine, whose Winsock
// has no AF_UNIX).
//
// A TCP connection to the service begins with a handshake in which each
// side proves that it holds the service's secret (kSecretSize bytes, from
// the file the service writes) without either sending it:
//
//   1. client:  hello = a fresh kNonceSize-byte nonce Nc, then a u32 LE role
//   2. service: challenge = a fresh kNonceSize-byte nonce Ns, then
//               HMAC-SHA256(secret, kServiceLabel | role | Nc | Ns)
//   3. client:  checks the service's proof; when it is wrong the client
//               closes the connection and has sent nothing but its hello.
//               Else answer = HMAC-SHA256(secret, kClientLabel | role | Nc | Ns)
//   4. service: checks the answer; for kRoleDevice then one admission reply:
//               a reply header with tag kAdmissionTag, error 0 (the token is
//               in; the connection is now a device connection) or 19 (the
//               token is out; the service closes the connection), no output
//
// (role as 4 bytes LE; every field has a fixed size, so the HMAC input is
// unambiguous.) The two proofs carry different labels, so neither can be
// turned into the other; both cover both nonces, so neither can be replayed
// on another connection. Whoever listens on the port without the secret (a
// process of another user that took the port after the service died, say)
// learns only the client's nonce and role, and the client sends it nothing
// else: no PIN, no request. Whoever connects without the secret learns the
// service's proof for a nonce of their own choosing, which no client will
// choose again (its nonces are fresh random bytes), and cannot make a
// client's answer.
//
// A wrong answer, an unknown role, or a handshake that does not end within
// the service's deadline ends the connection without a further byte. After
// admission the connection speaks the request and reply messages of
// wire_format.h, with two differences from the Unix socket: a
// registration's input is the client's 4-byte handle of its event, which the
// client keeps itself (the service only acknowledges it), and a removal first
// sends every such connection the removal notice (a reply with tag
// kRemovalNoticeTag, error 19, no output, answering no request), on which the
// client sets its registered events.
//
// A kRoleControl connection carries one control line ending in '\n' after
// the answer and gets one line back, as the service's control socket does.
//
// Shared by the soft token, the test driver, its peers and the tests; header
// only, with no dependency beyond <cstdint> and <cstddef>, so that the driver
// can use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devsvc/hmac_sha256.h"

namespace sm::devsvc {

inline constexpr std::uint32_t kSecretSize = 32;
inline constexpr std::uint32_t kNonceSize = 32;
inline constexpr std::uint32_t kProofSize = 32;
inline constexpr std::uint32_t kRoleDevice = 1;
inline constexpr std::uint32_t kRoleControl = 2;
// The client's first message: its nonce and the role.
inline constexpr std::uint32_t kHelloSize = kNonceSize + 4;
// The service's: its nonce and its proof.
inline constexpr std::uint32_t kChallengeSize = kNonceSize + kProofSize;
// The client's second: its proof.
inline constexpr std::uint32_t kAnswerSize = kProofSize;
// What tells the two proofs apart (each with its terminating NUL).
inline constexpr char kServiceLabel[] = "secmodule bridge: service proof";
inline constexpr char kClientLabel[] = "secmodule bridge: client proof";
// No request carries these tags: clients number theirs from 1 and skip the
// last value.
inline constexpr std::uint32_t kAdmissionTag = 0;
inline constexpr std::uint32_t kRemovalNoticeTag = 0xFFFFFFFF;

// The role a hello asks for.
inline std::uint32_t HelloRole(const std::uint8_t hello[kHelloSize]) {
  const std::uint8_t* p = hello + kNonceSize;
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The client's hello: `nonce` (fresh random bytes) and `role`.
inline void MakeHello(const std::uint8_t nonce[kNonceSize], std::uint32_t role, std::uint8_t hello[kHelloSize]) {
  for (std::uint32_t i = 0; i < kNonceSize; ++i) hello[i] = nonce[i];
  for (int i = 0; i < 4; ++i) hello[kNonceSize + i] = static_cast<std::uint8_t>(role >> (8 * i));
}

// The proof of `label` (kServiceLabel or kClientLabel) over the hello (the
// role and Nc) and the service's nonce Ns.
inline void BridgeProof(const std::uint8_t secret[kSecretSize], const char* label,
                        const std::uint8_t hello[kHelloSize], const std::uint8_t serviceNonce[kNonceSize],
                        std::uint8_t proof[kProofSize]) {
  std::size_t labelSize = 0;
  while (label[labelSize] != '\0') ++labelSize;
  HmacSha256 mac(secret, kSecretSize);
  mac.Update(reinterpret_cast<const std::uint8_t*>(label), labelSize + 1);
  mac.Update(hello + kNonceSize, 4);
  mac.Update(hello, kNonceSize);
  mac.Update(serviceNonce, kNonceSize);
  mac.Final(proof);
}

// Compares two proofs in time that does not depend on where they differ.
inline bool ProofsEqual(const std::uint8_t a[kProofSize], const std::uint8_t b[kProofSize]) {
  std::uint8_t diff = 0;
  for (std::uint32_t i = 0; i < kProofSize; ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// The service's challenge to `hello`: its fresh nonce and its proof.
inline void MakeChallenge(const std::uint8_t secret[kSecretSize], const std::uint8_t hello[kHelloSize],
                          const std::uint8_t serviceNonce[kNonceSize], std::uint8_t challenge[kChallengeSize]) {
  for (std::uint32_t i = 0; i < kNonceSize; ++i) challenge[i] = serviceNonce[i];
  BridgeProof(secret, kServiceLabel, hello, serviceNonce, challenge + kNonceSize);
}

// The client's side of step 3: true, with `answer` made, when the service
// proved the secret in `challenge`; false (answer untouched) when it did
// not, and the client then sends nothing more.
inline bool AnswerChallenge(const std::uint8_t secret[kSecretSize], const std::uint8_t hello[kHelloSize],
                            const std::uint8_t challenge[kChallengeSize], std::uint8_t answer[kAnswerSize]) {
  std::uint8_t expected[kProofSize];
  BridgeProof(secret, kServiceLabel, hello, challenge, expected);
  const bool proved = ProofsEqual(expected, challenge + kNonceSize);
  WipeBytes(expected, sizeof expected);
  if (proved) BridgeProof(secret, kClientLabel, hello, challenge, answer);
  return proved;
}

// The service's side of step 4: whether `answer` proves the secret for this
// hello and the service's nonce.
inline bool CheckAnswer(const std::uint8_t secret[kSecretSize], const std::uint8_t hello[kHelloSize],
                        const std::uint8_t serviceNonce[kNonceSize], const std::uint8_t answer[kAnswerSize]) {
  std::uint8_t expected[kProofSize];
  BridgeProof(secret, kClientLabel, hello, serviceNonce, expected);
  const bool proved = ProofsEqual(expected, answer);
  WipeBytes(expected, sizeof expected);
  return proved;
}

}  // namespace sm::devsvc
