/*
 * Ties a key that came in under a wrapped KEK to a hash of that KEK's value, so an export under a
 * KEK is allowed by comparing ids.
 */
#include "token/export_policy.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace sm::softtoken {

KekId KekIdOf(ByteView kek) {
  static constexpr char kLabel[] = "smtokend kek id";
  // The label's terminating NUL is left out: 15 label bytes and a 16-byte KEK make 31.
  LockedBytes input(sizeof kLabel - 1 + kek.size());
  std::memcpy(input.data(), kLabel, sizeof kLabel - 1);
  if (!kek.empty()) std::memcpy(input.data() + sizeof kLabel - 1, kek.data(), kek.size());
  auto digest = Sha256(input.view());
  KekId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  OPENSSL_cleanse(digest.data(), digest.size());
  return id;
}

KeyProvenance UnderKek(KekOrigin o, ByteView kek) {
  if (o == KekOrigin::kClear) return {KeyOrigin::kClear, std::nullopt};
  return {KeyOrigin::kWrapped, KekIdOf(kek)};
}

bool MayExport(const KeyProvenance& key, ExportForm form, const std::optional<KekId>& transferKek) {
  switch (key.origin) {
    case KeyOrigin::kClear:
      return true;
    case KeyOrigin::kWrapped:
      if (form == ExportForm::kSealedToToken) return true;
      // Comparing the optionals themselves would make two absent ids equal; testing each first
      // refuses that case.
      return form == ExportForm::kUnderKek && key.kek && transferKek && *key.kek == *transferKek;
    case KeyOrigin::kGenerated:
    case KeyOrigin::kSealed:
      return false;
  }
  // Reached only with an origin outside the enumerators, which is refused.
  return false;
}

}  // namespace sm::softtoken
