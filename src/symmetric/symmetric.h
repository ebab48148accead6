// Symmetric cryptography on the token: working keys, cipher and MAC
// streams, key-encryption keys.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "module/sec_module.h"

namespace sm::symmetric {

// Working keys.
StatusCode GenerateKey(SecModule& module, std::uint32_t keySpec, std::uint32_t* keyHandle);
// An `algorithmId` without a descriptor is refused before either pointer is looked at. `blob`
// carries no length argument: the descriptor found for `algorithmId` decides how many bytes are
// read from it.
StatusCode ImportKey(SecModule& module, const std::uint8_t* blob, std::uint32_t transferKey, std::uint32_t algorithmId,
                     std::uint32_t* keyHandle);
// `blob` needs room for the descriptor's blob length, and it is written only when the token
// answers kOk.
StatusCode ExportKey(SecModule& module, std::uint32_t keyHandle, std::uint8_t* blob, std::uint32_t transferKey,
                     std::uint32_t algorithmId);
StatusCode DestroyKey(SecModule& module, std::uint32_t keyHandle);

// Cipher streams.
StatusCode EncryptInit(SecModule& module, std::uint32_t keyHandle, std::uint32_t cipherOption);
// Length 0 breaks the length rule even when `output` is null; at length 32 a null pointer is
// refused as missing.
StatusCode EncryptUpdate(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
// With padding on, empty input still yields a block of padding, so `output` is needed. With
// padding off, empty input succeeds without sending a frame, and either buffer may then be null,
// but not `outLength`.
StatusCode EncryptFinal(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                        std::uint32_t padding, std::uint32_t* outLength);
StatusCode DecryptInit(SecModule& module, std::uint32_t keyHandle, std::uint32_t cipherOption);
StatusCode DecryptUpdate(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
// Unlike EncryptFinal, empty input with padding on breaks the length rule, since there is no
// padding to check.
StatusCode DecryptFinal(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                        std::uint32_t padding, std::uint32_t* outLength);

// MAC streams.
StatusCode MacInit(SecModule& module, std::uint32_t keyHandle);
StatusCode MacUpdate(SecModule& module, const std::uint8_t* input, std::uint32_t length);
// Unlike MacUpdate, this accepts length 0, even with a null `input`, and still sends a frame to
// fetch the MAC.
StatusCode MacFinal(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint32_t macTrailer,
                    std::uint8_t* mac);

// Key-encryption keys.
StatusCode ImportKEK(SecModule& module, const std::uint8_t* blob, std::uint32_t transferKey, std::uint32_t kekForm,
                     std::uint32_t* keyHandle);
StatusCode DestroyKEK(SecModule& module, std::uint32_t keyHandle);
StatusCode WriteSpecKEK(SecModule& module, const std::uint8_t* blob, std::uint32_t kekForm, std::uint32_t slot);
StatusCode ReadSpecKEK(SecModule& module, std::uint8_t* blob, std::uint32_t kekForm, std::uint32_t slot);

}  // namespace sm::symmetric
