// Block ciphers with the token's working keys: AES-128, DES2 and DES3 in
// ECB, CBC and CBC with PKCS#7 padding, with any IV.
//
// The token's CBC starts from the zero block. The module XORs the IV into
// the first plaintext block before encrypting (and into the first
// plaintext block after decrypting), which gives standard CBC for any IV,
// and carries the chaining block between parts on the host. The channel
// has one token stream each way: an operation begins it (under the
// module's lock) and goes on with it from part to part while no other
// operation of the sessions sharing the module's channel took it
// (Slot::HoldsStream); one that finds it taken begins it again from the
// chaining block, so sessions never mix their streams.
#pragma once

#include <cstdint>

#include "object.h"
#include "p11.h"

namespace p11 {

class Slot;

class CipherOperation {
 public:
  // `key` must be a secret key of the module allowing the direction.
  CipherOperation(const CK_MECHANISM& mechanism, const Object& key, bool encrypt);
  ~CipherOperation();
  CipherOperation(const CipherOperation&) = delete;
  CipherOperation& operator=(const CipherOperation&) = delete;

  // The output of Update(length) at most / exact, and of Final.
  std::size_t UpdateSize(std::size_t length) const;
  std::size_t FinalSize() const;
  // Single-part output size for `length` input bytes; an upper bound when
  // decrypting with padding.
  std::size_t OnceSize(std::size_t length) const;

  // Processes whole blocks of the buffered and new data into `out` (room
  // for UpdateSize(length)); returns the bytes written.
  std::size_t Update(Slot& slot, const std::uint8_t* data, std::size_t length, std::uint8_t* out);
  // Ends the operation: padding added or checked and removed; returns the
  // bytes written to `out` (room for FinalSize()).
  std::size_t Final(Slot& slot, std::uint8_t* out);

 private:
  // Runs whole blocks through the token, chaining on the host.
  void Blocks(Slot& slot, const std::uint8_t* in, std::size_t length, std::uint8_t* out);

  bool encrypt_;
  bool cbc_;
  bool pad_;
  std::uint32_t keyHandle_;
  std::size_t block_;
  std::uint8_t chain_[16] = {};  // the IV, then the last ciphertext block
  WipedBytes pending_;           // input not yet processed (less than a block, or one held back)
  std::size_t pendingLength_ = 0;
  std::uint64_t streamId_ = 0;  // Slot::NewStreamId, given on the first part
};

}  // namespace p11
