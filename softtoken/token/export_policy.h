// Which keys may leave the token, and how: the one decision every export
// command asks (docs/soft-token.md, "Export policy").
//
// The token records where each key came from, judged by who may know it:
//   generated  made on the token (working keys, key pairs, the basic keys),
//              or of unknown origin (keys of a store written before origins
//              were recorded): no one outside knows it, and it never leaves.
//   clear      came in clear, or in a blob anyone could have made (under a
//              working key, which any logged-in client can encrypt with;
//              under an RSA public key; under a KEK that itself came in
//              clear): the host may know it, so it may leave in every form.
//   wrapped    came in under a key-encryption key that the host never saw in
//              clear: it may leave only under that same KEK, or sealed to
//              this token, so that it moves between tokens sharing the KEK
//              and no further.
//   sealed     a private key imported in the form sealed to this token: the
//              blob does not say where the key came from, so it never leaves.
// Every other transfer key would hand out the key: a blob under a working
// key opens with a decrypt stream, a blob under an RSA key with the raw
// private-key calculation of a token key or with the host's own private key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "token/crypto.h"

namespace sm::softtoken {

// Stored as these numbers (rsa_key.origin); 0 is what older stores read as.
enum class KeyOrigin : std::uint8_t { kGenerated = 0, kClear = 1, kWrapped = 2, kSealed = 3 };

// Where a key-encryption key came from (kek.origin); older stores read 0.
//   clear    kekForm 0; kekForm 1 (to any private key: the raw private-key
//            calculation of that key, or importing the same blob as a
//            working key in form 0x40, opens it for anyone logged in);
//            kekForm 2 under a KEK that came in clear
//   wrapped  kekForm 2 under a KEK that came in wrapped; a KEK a store of
//            smtokend 1.0.0 recorded as wrapped (it took kekForm 1 to a
//            token key as wrapped) keeps that origin, so that no key
//            becomes easier to export by an upgrade
enum class KekOrigin : std::uint8_t { kClear = 0, kWrapped = 1 };

// Names a KEK by its value, not its handle, so that a handle reused after a
// destroy does not inherit the keys bound to the KEK that had it: the first
// 16 bytes of SHA-256("smtokend kek id" || key).
using KekId = std::array<std::uint8_t, 16>;
KekId KekIdOf(ByteView kek);

struct KeyProvenance {
  KeyOrigin origin = KeyOrigin::kGenerated;
  std::optional<KekId> kek;  // the KEK it came in under, for kWrapped
};

// The provenance of a key that came in under the KEK `kek` of origin `o`.
KeyProvenance UnderKek(KekOrigin o, ByteView kek);

// The ways a key can leave the token.
enum class ExportForm {
  kClear,           // key form 0x10, private-key form 2
  kUnderWorkingKey,  // key form 0x20
  kUnderRsaKey,     // key form 0x40
  kUnderKek,        // key form 0x80, private-key form 0
  kSealedToToken,   // private-key form 1, under the token's master key
};

// True if a key of `key`'s provenance may leave in `form`; `transferKek` is
// the id of the wrapping KEK for kUnderKek.
bool MayExport(const KeyProvenance& key, ExportForm form, const std::optional<KekId>& transferKek);

}  // namespace sm::softtoken
