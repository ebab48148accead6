/*
 * Drives one bulk library call, or the same chunks framed by hand, for a row of kBulkUsers.
 * BulkSetup first begins the cipher, MAC or hash stream the row names; CallBulk or HandFramedUser
 * then feeds it on the same module. Set-up failures are kept as a status and reported only when
 * Ready is called, so Ready must pass before anything is timed.
 */
#include "bulk_rig.h"

#include <cstdlib>
#include <cstring>

#include "options.h"
#include "secmodule/secmodule.h"

namespace sm::bench {

AesStream::AesStream(Module& m, bool encrypt) : m_(m) {
  rc_ = SM_GenerateKey(m.handle(), kAes128, &key_);
  if (rc_ == SM_OK) rc_ = encrypt ? SM_EncryptInit(m.handle(), key_, kCbc) : SM_DecryptInit(m.handle(), key_, kCbc);
}

AesStream::~AesStream() {
  // key_ stays 0 when generation failed; a key whose stream failed to start is still destroyed.
  // The module must outlive this object.
  if (key_ != 0) SM_DestroyKey(m_.handle(), key_);
}

bool AesStream::Ready(benchmark::State& state) {
  if (rc_ != SM_OK) Fail(state, Status("starting the AES stream", rc_));
  return rc_ == SM_OK;
}

const BulkUser& User(const char* name) {
  for (const BulkUser& u : kBulkUsers) {
    if (std::strcmp(u.name, name) == 0) return u;
  }
  std::abort();
}

std::size_t BulkBytes(const BulkUser& u) { return u.nonVolatile ? kNonVolatileChunks * kChunk : gOptions.bulkBytes; }

BulkSetup::BulkSetup(Module& m, const BulkUser& u) {
  switch (u.stream) {
    case Stream::kNone: break;
    case Stream::kEncrypt:
    case Stream::kDecrypt:
      aes_.emplace(m, u.stream == Stream::kEncrypt);
      rc_ = aes_->rc();
      break;
    case Stream::kMac:
      aes_.emplace(m, true);
      // The MAC runs under the AES stream's key, so aes_ must stay alive; a failed AES start is
      // passed on instead.
      rc_ = aes_->rc() == SM_OK ? SM_MacInit(m.handle(), aes_->key()) : aes_->rc();
      break;
    case Stream::kHash: {
      std::uint8_t initial[32] = {};
      rc_ = SM_HashInit(m.handle(), initial, 1);
      break;
    }
  }
}

bool BulkSetup::Ready(benchmark::State& state) {
  if (rc_ != SM_OK) Fail(state, Status("starting the stream", rc_));
  return rc_ == SM_OK;
}

std::uint16_t CallBulk(const BulkUser& u, std::uint32_t h, const std::uint8_t* in, std::size_t bytes,
                       std::uint8_t* out) {
  // The length narrows to 32 bits, so one call must stay below 4 GiB.
  const auto n = static_cast<std::uint32_t>(bytes);
  switch (u.code) {
    case 42: return SM_GenRandom(h, out, n);
    case 44: return SM_COMMTEST(h, in, n, out);
    case 29: return SM_EncryptUpdate(h, in, n, out);
    case 32: return SM_DecryptUpdate(h, in, n, out);
    case 38: return SM_MacUpdate(h, in, n);
    case 35: return SM_HashUpdate(h, in, n);
    case 8: return SM_WriteNonVolatile(h, 0, in, n);
    case 9: return SM_ReadNonVolatile(h, 0, out, n);
  }
  return SM_E_NOT_OPEN;
}

HandFramedUser::HandFramedUser(HandFramed& hand, const BulkUser& u) : hand_(hand), u_(u) {
  std::vector<std::uint16_t> words = {kChunk / 2};
  if (u.fourthWord) words.push_back(u.nonVolatile ? kApplicationArea : 0);
  header_ = hand.Frame(u.code, words);
}

bool HandFramedUser::Run(std::size_t chunks, const std::uint8_t* in, std::uint8_t* out) {
  // Addresses count 16-bit words, hence a step of kChunk / 2 per chunk. A reply without data is 4
  // bytes: the status and length words.
  return hand_.Frames(chunks, header_, u_.nonVolatile ? kChunk / 2 : 0, u_.sends ? in : nullptr,
                      u_.receives ? out : nullptr, u_.receives ? kChunkReply : 4);
}

}  // namespace sm::bench
