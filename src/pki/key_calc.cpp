// Raw RSA on the token: one 128-byte block through the public- or
// private-key operation of a key the token holds. The library neither pads
// nor reads the block; it frames it and checks the answer's length.
#include <cstring>

#include "base/command_codes.h"
#include "pki/pki.h"
#include "pki/signature_block.h"

namespace sm::pki {
namespace {


// Code, channel, key handle and the block.
constexpr std::size_t kRequestLength = 6 + kBlockSize;    // 134
constexpr std::size_t kResponseLength = kStatusResponseSize + kBlockSize;  // 132

StatusCode KeyCalc(SecModule& module, std::uint16_t code, std::uint32_t keyHandle, const std::uint8_t* input,
                   std::uint8_t* output) {
  if (!module.IsOpen()) return kNotOpen;
  // The word after the channel carries the key handle, not a length.
  FrameWriter writer = module.BeginCommand(code);
  writer.U16(static_cast<std::uint16_t>(keyHandle)).Bytes(input, kBlockSize);
  if (!writer.ok()) return kLengthRule;
  const StatusCode status =
      module.Transact(kRequestLength, kResponseLength, {.lengthWord = static_cast<int>(kBlockSize)});
  if (status == kOk) std::memcpy(output, module.ResponseData().data(), kBlockSize);
  // Either block may be plaintext (a private-key decryption, a public-key
  // encryption): neither stays in the buffer.
  module.WipeBuffer(kRequestLength);
  return status;
}

}  // namespace

StatusCode PublicKeyCalc(SecModule& module, std::uint32_t keyHandle, const std::uint8_t* input, std::uint8_t* output) {
  return KeyCalc(module, command::kPublicKeyCalc, keyHandle, input, output);
}

StatusCode PrivateKeyCalc(SecModule& module, std::uint32_t keyHandle, const std::uint8_t* input,
                          std::uint8_t* output) {
  return KeyCalc(module, command::kPrivateKeyCalc, keyHandle, input, output);
}

}  // namespace sm::pki
