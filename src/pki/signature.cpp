// Host digests and the signatures made and checked with the token's keys.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "pki/openssl_ptr.h"
#include "pki/pki.h"
#include "pki/signature_block.h"

namespace sm::pki {
namespace {

constexpr std::uint32_t kPieceSize = 2048;
constexpr std::size_t kSeparatorOffset = kBlockSize - kDigestSize - 1;  // 111

}  // namespace

StatusCode Md5(const std::uint8_t* data, std::uint32_t length, Digest& digest) {
  ErrorQueueScope errors;
  const EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return kSystemObject;
  // 5000 bytes go in as 2048, 2048 and 904. With length 0 the loop is skipped, `data` is not read
  // and the result is the digest of empty input.
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t piece = std::min(kPieceSize, length - done);
    if (EVP_DigestUpdate(context.get(), data + done, piece) != 1) return kSystemObject;
    done += piece;
  }
  unsigned int size = 0;
  // Finishing into a local leaves the caller's `digest` unchanged on failure.
  Digest result{};
  if (EVP_DigestFinal_ex(context.get(), result.data(), &size) != 1 || size != kDigestSize) return kSystemObject;
  digest = result;
  return kOk;
}

// Lays out 00 01, then 109 bytes of FF at offsets 2 to 110, 00 at 111 and the digest at 112 to
// 127. The digest stands bare, without the algorithm identifier PKCS #1 v1.5 puts before it, so
// signing and checking must both use this layout.
Block SignatureBlock(const Digest& digest) {
  Block block;
  block[0] = 0x00;
  block[1] = 0x01;
  std::fill(block.begin() + 2, block.begin() + kSeparatorOffset, 0xFF);
  block[kSeparatorOffset] = 0x00;
  std::copy(digest.begin(), digest.end(), block.begin() + kSeparatorOffset + 1);
  return block;
}

StatusCode HashBlock(const std::uint8_t* data, std::uint32_t dataLength, std::uint8_t* digest,
                     std::uint32_t* digestSize) {
  Digest result;
  if (const StatusCode status = Md5(data, dataLength, result); status != kOk) return status;
  // The caller's buffer must hold kDigestSize bytes; `digestSize` is only written, not read as a
  // capacity. A failed hash leaves both outputs untouched.
  std::memcpy(digest, result.data(), kDigestSize);
  *digestSize = kDigestSize;
  return kOk;
}

StatusCode Signature(SecModule& module, std::uint32_t keyHandle, const std::uint8_t* data, std::uint32_t dataLength,
                     std::uint8_t* signature) {
  if (!module.IsOpen()) return kNotOpen;
  Digest digest;
  if (const StatusCode status = Md5(data, dataLength, digest); status != kOk) return status;
  const Block block = SignatureBlock(digest);
  // KeyCalc copies to `signature` only after a successful exchange, so a failure leaves it as it
  // was.
  return PrivateKeyCalc(module, keyHandle, block.data(), signature);
}

StatusCode Verify(SecModule& module, std::uint32_t keyHandle, const std::uint8_t* data, std::uint32_t dataLength,
                  const std::uint8_t* signature) {
  if (!module.IsOpen()) return kNotOpen;
  Block result;
  // The public-key operation recovers the block that was signed. A failed exchange returns its own
  // status, which keeps it distinct from a signature that does not match.
  if (const StatusCode status = PublicKeyCalc(module, keyHandle, signature, result.data()); status != kOk) {
    return status;
  }
  // Not a block of this kind at all: no need to read the data.
  if (result[1] != 0x01) return kVerifyFailed;
  Digest digest;
  if (const StatusCode status = Md5(data, dataLength, digest); status != kOk) return status;
  const Block expected = SignatureBlock(digest);
  // All 128 bytes must match, so the first byte, the filling and the separator count as much as
  // the digest.
  return CRYPTO_memcmp(result.data(), expected.data(), kBlockSize) == 0 ? kOk : kVerifyFailed;
}

}  // namespace sm::pki
