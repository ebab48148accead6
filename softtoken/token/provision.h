// Provisioning: makes a fresh token in a state directory.
#pragma once

#include <filesystem>
#include <string>

#include "token/crypto.h"

namespace sm::softtoken {

// PBKDF2-HMAC-SHA256 iterations for the PIN and the password: the default,
// the least a token may have, and the least a test token may have.
inline constexpr unsigned kDefaultKdfIterations = 600000;
inline constexpr unsigned kMinKdfIterations = 100000;
inline constexpr unsigned kMinTestKdfIterations = 1000;

struct ProvisionOptions {
  LockedBytes pin;                 // the user PIN, 4 to 64 bytes
  LockedBytes secureMemoryPassword;  // 4 to 64 bytes
  unsigned kdfIterations = kDefaultKdfIterations;  // at least kMinKdfIterations
  // Tests only: lets kdfIterations go down to kMinTestKdfIterations, so that
  // suites that log in many times stay fast. A token made so gives up its
  // PIN to a guessing attack on its store in little time.
  bool weakKdfForTests = false;
  std::string name = "secmodule soft token";  // common-name stem of the certificates
};

// Creates the store with three basic RSA-1024 key pairs, a certificate chain
// (slot 0: self-signed CA on basic key 0; slots 1 and 2: basic keys 1 and 2
// certified by it), erased non-volatile memory (0xFF) and zeroed secure
// memory. Nothing is left behind on failure. Returns false with a message.
bool Provision(const std::filesystem::path& dir, const ProvisionOptions& options, std::string& error);

// PEM text of a certificate for `subjectKey`, signed with `issuerKey`; a
// self-signed CA certificate when issuerName is empty. Exposed for tests.
std::string MakeCertificate(const RsaKey& subjectKey, const std::string& subjectName, const RsaKey& issuerKey,
                            const std::string& issuerName, long serial, bool ca);

}  // namespace sm::softtoken
