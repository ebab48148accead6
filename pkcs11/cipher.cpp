/*
 * Runs multi-part AES and triple-DES encryption and decryption in ECB or CBC on the token, with
 * the padding done on the host. The constructor checks mechanism, key and parameter; after that
 * Update passes whole blocks to Blocks and keeps the rest in pending_, and Final settles what is
 * left. chain_ mirrors the CBC chaining block on the host, so an operation can start a new token
 * stream and carry on after another one has used the channel's stream.
 */
#include "cipher.h"

#include <cstring>

#include "secmodule/secmodule.h"
#include "slot.h"

namespace p11 {

namespace {

constexpr std::uint32_t kEcb = SM_CIPHER_ECB;
constexpr std::uint32_t kCbc = SM_CIPHER_CBC;

// The token is asked for plain ECB or CBC; pad is acted on in UpdateSize and Final.
struct CipherMechanism {
  CK_MECHANISM_TYPE type;
  std::size_t block;
  bool cbc;
  bool pad;
};

constexpr CipherMechanism kCiphers[] = {
    {CKM_AES_ECB, 16, false, false},  {CKM_AES_CBC, 16, true, false},  {CKM_AES_CBC_PAD, 16, true, true},
    {CKM_DES3_ECB, 8, false, false},  {CKM_DES3_CBC, 8, true, false},  {CKM_DES3_CBC_PAD, 8, true, true},
};

// A key without CKA_KEY_TYPE fits nothing. The 8-byte block takes both DES3 and DES2 keys.
bool KeyFits(const Object& key, std::size_t block) {
  const Attribute* type = key.Find(CKA_KEY_TYPE);
  if (type == nullptr) return false;
  if (block == 16) return type->value == ValueBytes<CK_KEY_TYPE>(CKK_AES);
  return type->value == ValueBytes<CK_KEY_TYPE>(CKK_DES3) || type->value == ValueBytes<CK_KEY_TYPE>(CKK_DES2);
}

}  // namespace

CipherOperation::CipherOperation(const CK_MECHANISM& mechanism, const Object& key, bool encrypt)
    : encrypt_(encrypt), keyHandle_(key.keyHandle), pending_(32) {
  const CipherMechanism* found = nullptr;
  for (const CipherMechanism& c : kCiphers) {
    if (c.type == mechanism.mechanism) found = &c;
  }
  // Relies on Fail not returning, since found is dereferenced next.
  if (found == nullptr) Fail(CKR_MECHANISM_INVALID);
  block_ = found->block;
  cbc_ = found->cbc;
  pad_ = found->pad;
  if (key.objectClass != CKO_SECRET_KEY || !KeyFits(key, block_)) Fail(CKR_KEY_TYPE_INCONSISTENT);
  if (!key.Flag(encrypt ? CKA_ENCRYPT : CKA_DECRYPT)) Fail(CKR_KEY_FUNCTION_NOT_PERMITTED);
  if (cbc_) {
    // The IV must be exactly one block; it becomes the first value of chain_.
    if (mechanism.pParameter == nullptr || mechanism.ulParameterLen != block_) Fail(CKR_MECHANISM_PARAM_INVALID);
    std::memcpy(chain_, mechanism.pParameter, block_);
  } else if (mechanism.ulParameterLen != 0) {
    Fail(CKR_MECHANISM_PARAM_INVALID);
  }
}

CipherOperation::~CipherOperation() { Wipe(chain_, sizeof chain_); }

std::size_t CipherOperation::UpdateSize(std::size_t length) const {
  const std::size_t total = pendingLength_ + length;
  // Decrypting with padding holds the last block back for Final.
  if (pad_ && !encrypt_) return total == 0 ? 0 : (total - 1) / block_ * block_;
  return total / block_ * block_;
}

// An upper bound: when decrypting, Final returns at most block_ - 1 bytes.
std::size_t CipherOperation::FinalSize() const { return pad_ ? block_ : 0; }

std::size_t CipherOperation::OnceSize(std::size_t length) const {
  // Padding always adds at least one byte: with AES, 15 bytes give 16 and 16 give 32.
  if (pad_ && encrypt_) return (length / block_ + 1) * block_;
  return length;
}

void CipherOperation::Blocks(Slot& slot, const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
  if (length == 0) return;
  const std::uint32_t module = slot.Module();
  const auto size = static_cast<std::uint32_t>(length);
  // Id 0 stands for no holder, so a real id is drawn before the first part is sent.
  if (streamId_ == 0) streamId_ = slot.NewStreamId();
  // The token's stream goes on where this operation's last part left it,
  // unless another operation used the channel's stream in between; the
  // token's update takes multiples of 16 bytes, so DES parts of an odd
  // number of blocks are each a stream of their own.
  const bool update = length % 16 == 0;
  const bool held = update && slot.HoldsStream(encrypt_, streamId_);
  // A failed part leaves the token's stream in no known state.
  auto check = [&](std::uint16_t status) {
    if (status == SM_OK) return;
    slot.HoldStream(encrypt_, 0);
    slot.Check(status);
  };
  std::uint32_t written = size;
  if (encrypt_) {
    if (held) {
      check(SM_EncryptUpdate(module, in, size, out));
    } else {
      WipedBytes work(length);
      std::memcpy(work.data(), in, length);
      if (cbc_) {
        // The new token stream chains from a zero block, so XORing chain_ into the first plaintext
        // block gives the ciphertext an unbroken stream would have given.
        for (std::size_t i = 0; i < block_; ++i) work.data()[i] ^= chain_[i];
      }
      // Init replaces whatever stream the token had, so the old holder is struck off first and
      // must restart on its next part.
      slot.HoldStream(true, 0);
      check(SM_EncryptInit(module, keyHandle_, cbc_ ? kCbc : kEcb));
      if (update) {
        check(SM_EncryptUpdate(module, work.data(), size, out));
        slot.HoldStream(true, streamId_);
      } else {
        check(SM_EncryptFinal(module, work.data(), size, out, 0, &written));
      }
    }
    if (written != size) Fail(CKR_DEVICE_ERROR);
    // Kept up to date even while the stream is held, because the next part may have to restart.
    if (cbc_) std::memcpy(chain_, out + length - block_, block_);
    return;
  }
  std::uint8_t next[16];
  // Saved before decrypting, since out may be the same buffer as in and overwrite the last
  // ciphertext block.
  std::memcpy(next, in + length - block_, block_);
  if (held) {
    check(SM_DecryptUpdate(module, in, size, out));
  } else {
    slot.HoldStream(false, 0);
    check(SM_DecryptInit(module, keyHandle_, cbc_ ? kCbc : kEcb));
    if (update) {
      check(SM_DecryptUpdate(module, in, size, out));
      slot.HoldStream(false, streamId_);
    } else {
      check(SM_DecryptFinal(module, in, size, out, 0, &written));
    }
    if (written != size) Fail(CKR_DEVICE_ERROR);
    // A new stream starts from the zero block: the chain goes in on the host.
    if (cbc_) {
      for (std::size_t i = 0; i < block_; ++i) out[i] ^= chain_[i];
    }
  }
  if (cbc_) std::memcpy(chain_, next, block_);
}

std::size_t CipherOperation::Update(Slot& slot, const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
  const std::size_t process = UpdateSize(length);
  if (pendingLength_ == 0) {
    // Nothing held over: the blocks go from the caller's buffer.
    Blocks(slot, data, process, out);
    pendingLength_ = length - process;
    if (pendingLength_ != 0) std::memcpy(pending_.data(), data + process, pendingLength_);
    return process;
  }
  const std::size_t total = pendingLength_ + length;
  // Joins the held bytes and the new ones: encrypting with AES, 5 held plus 30 new make 35, of
  // which 32 go out and 3 stay.
  WipedBytes work(total);
  std::memcpy(work.data(), pending_.data(), pendingLength_);
  if (length != 0) std::memcpy(work.data() + pendingLength_, data, length);
  Blocks(slot, work.data(), process, out);
  pendingLength_ = total - process;
  if (pendingLength_ != 0) std::memcpy(pending_.data(), work.data() + process, pendingLength_);
  return process;
}

std::size_t CipherOperation::Final(Slot& slot, std::uint8_t* out) {
  if (!pad_) {
    if (pendingLength_ != 0) Fail(encrypt_ ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE);
    return 0;
  }
  if (encrypt_) {
    // With AES, 13 held bytes get three bytes of value 3; none held gives a whole block of 16s.
    const std::size_t fill = block_ - pendingLength_;
    std::memset(pending_.data() + pendingLength_, static_cast<int>(fill), fill);
    Blocks(slot, pending_.data(), block_, out);
    pendingLength_ = 0;
    return block_;
  }
  // UpdateSize leaves exactly one block here when the ciphertext was a non-empty multiple of the
  // block size.
  if (pendingLength_ != block_) Fail(CKR_ENCRYPTED_DATA_LEN_RANGE);
  WipedBytes last(block_);
  Blocks(slot, pending_.data(), block_, last.data());
  pendingLength_ = 0;
  // Every byte of the block is looked at, whatever the pad length says.
  const unsigned fill = last.data()[block_ - 1];
  unsigned bad = static_cast<unsigned>(fill == 0) | static_cast<unsigned>(fill > block_);
  for (std::size_t i = 0; i < block_; ++i) {
    // The clamp keeps the subtraction from wrapping when fill exceeds the block. With AES and fill
    // 3, bytes 13 to 15 must each equal 3.
    const unsigned inPad = static_cast<unsigned>(i >= block_ - (fill > block_ ? block_ : fill));
    bad |= inPad & static_cast<unsigned>(last.data()[i] != fill);
  }
  if (bad != 0) Fail(CKR_ENCRYPTED_DATA_INVALID);
  const std::size_t kept = block_ - fill;
  if (kept != 0) std::memcpy(out, last.data(), kept);
  return kept;
}

}  // namespace p11
