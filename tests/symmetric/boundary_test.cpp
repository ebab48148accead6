// The checks every symmetric export makes before it sends anything: a
// module that is not open, and missing pointers.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "support/token_fixture.h"

namespace sm::test {
namespace {

// One export bound to its arguments, with the module handle left open as a parameter so that the
// same row can run against a module without a channel and against handle 0. The name goes into the
// failure message, since all rows share one assertion.
struct Call {
  const char* name;
  std::function<std::uint16_t(std::uint32_t)> run;
};

// Each export with arguments that would be accepted by an open module.
std::vector<Call> EveryExport(std::uint8_t* buffer, std::uint32_t* word) {
  // The lambdas copy the two pointers, because references to the parameters would dangle once this
  // function returns. The buffer and the word themselves must outlive the returned vector.
  return {
      {"SM_GenerateKey", [=](std::uint32_t h) { return SM_GenerateKey(h, 1, word); }},
      {"SM_ImportKey", [=](std::uint32_t h) { return SM_ImportKey(h, buffer, 0, 0x11, word); }},
      {"SM_ExportKey", [=](std::uint32_t h) { return SM_ExportKey(h, 1, buffer, 0, 0x11); }},
      {"SM_DestroyKey", [=](std::uint32_t h) { return SM_DestroyKey(h, 1); }},
      {"SM_EncryptInit", [=](std::uint32_t h) { return SM_EncryptInit(h, 1, 0); }},
      {"SM_EncryptUpdate", [=](std::uint32_t h) { return SM_EncryptUpdate(h, buffer, 16, buffer); }},
      {"SM_EncryptFinal", [=](std::uint32_t h) { return SM_EncryptFinal(h, buffer, 16, buffer, 1, word); }},
      {"SM_DecryptInit", [=](std::uint32_t h) { return SM_DecryptInit(h, 1, 0); }},
      {"SM_DecryptUpdate", [=](std::uint32_t h) { return SM_DecryptUpdate(h, buffer, 16, buffer); }},
      {"SM_DecryptFinal", [=](std::uint32_t h) { return SM_DecryptFinal(h, buffer, 16, buffer, 1, word); }},
      {"SM_MacInit", [=](std::uint32_t h) { return SM_MacInit(h, 1); }},
      {"SM_MacUpdate", [=](std::uint32_t h) { return SM_MacUpdate(h, buffer, 16); }},
      {"SM_MacFinal", [=](std::uint32_t h) { return SM_MacFinal(h, buffer, 16, 0, buffer); }},
      {"SM_ImportKEK", [=](std::uint32_t h) { return SM_ImportKEK(h, buffer, 0, 0, word); }},
      {"SM_DestroyKEK", [=](std::uint32_t h) { return SM_DestroyKEK(h, 1); }},
      {"SM_WriteSpecKEK", [=](std::uint32_t h) { return SM_WriteSpecKEK(h, buffer, 0, 0); }},
      {"SM_ReadSpecKEK", [=](std::uint32_t h) { return SM_ReadSpecKEK(h, buffer, 0, 0); }},
  };
}

using BoundaryTest = TokenTest;

TEST_F(BoundaryTest, AModuleWithoutAChannelSendsNothing) {
  // An adopted channel 0 gives a module with a device file but no channel.
  std::uint32_t closed = 0;
  // An assertion that ends the test, since without this module the loop below would have no valid
  // handle to try.
  ASSERT_EQ(SM_ImportDeviceHandle(0, &closed), SM_OK);
  // The check at the end compares against this count, so requests sent before this point do not
  // matter.
  const std::size_t before = device_.RequestCount();
  std::array<std::uint8_t, 160> buffer{};
  // Every export with an output word shares this one, so a single comparison after the loop shows
  // that none of them wrote to it.
  std::uint32_t word = 0xDEADBEEF;
  for (const Call& call : EveryExport(buffer.data(), &word)) {
    EXPECT_EQ(call.run(closed), SM_E_NOT_OPEN) << call.name;
    // Handle 0 gets the same status as a module without a channel, so callers cannot tell the two
    // apart.
    EXPECT_EQ(call.run(0), SM_E_NOT_OPEN) << call.name << " with a null handle";
  }
  EXPECT_EQ(device_.RequestCount(), before);
  EXPECT_EQ(word, 0xDEADBEEFu);
  SM_CloseSecModule(closed);
}

TEST_F(BoundaryTest, MissingPointersAreRefusedBeforeAnythingIsSent) {
  std::array<std::uint8_t, 160> buffer{};
  std::uint32_t word = 0;
  // Capturing by reference works here because the calls run while the locals are alive. Each row
  // leaves out a pointer the call needs. The padded empty EncryptFinal also passes a null input,
  // which is fine for length 0, but padding still produces a 16-byte block, so its output pointer
  // is required.
  const std::pair<const char*, std::function<std::uint16_t()>> calls[] = {
      {"GenerateKey handle", [&] { return SM_GenerateKey(handle_, 1, nullptr); }},
      {"ImportKey blob", [&] { return SM_ImportKey(handle_, nullptr, 0, 0x11, &word); }},
      {"ImportKey handle", [&] { return SM_ImportKey(handle_, buffer.data(), 0, 0x11, nullptr); }},
      {"ExportKey blob", [&] { return SM_ExportKey(handle_, 1, nullptr, 0, 0x11); }},
      {"EncryptUpdate input", [&] { return SM_EncryptUpdate(handle_, nullptr, 16, buffer.data()); }},
      {"DecryptUpdate output", [&] { return SM_DecryptUpdate(handle_, buffer.data(), 16, nullptr); }},
      {"EncryptFinal outLength", [&] { return SM_EncryptFinal(handle_, buffer.data(), 16, buffer.data(), 0, nullptr); }},
      {"EncryptFinal output, padded empty", [&] { return SM_EncryptFinal(handle_, nullptr, 0, nullptr, 1, &word); }},
      {"DecryptFinal input", [&] { return SM_DecryptFinal(handle_, nullptr, 16, buffer.data(), 1, &word); }},
      {"DecryptFinal outLength", [&] { return SM_DecryptFinal(handle_, buffer.data(), 16, buffer.data(), 1, nullptr); }},
      {"MacUpdate input", [&] { return SM_MacUpdate(handle_, nullptr, 16); }},
      {"MacFinal input", [&] { return SM_MacFinal(handle_, nullptr, 5, 0, buffer.data()); }},
      {"MacFinal mac", [&] { return SM_MacFinal(handle_, buffer.data(), 5, 0, nullptr); }},
      {"ImportKEK blob", [&] { return SM_ImportKEK(handle_, nullptr, 0, 1, &word); }},
      {"WriteSpecKEK blob", [&] { return SM_WriteSpecKEK(handle_, nullptr, 1, 0); }},
      {"ReadSpecKEK blob", [&] { return SM_ReadSpecKEK(handle_, nullptr, 1, 0); }},
  };
  // The fixture's module is open, yet a missing pointer is reported with SM_E_NOT_OPEN as well.
  // That status therefore covers both kinds of refusal.
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), SM_E_NOT_OPEN) << name;
  // Checked once after all rows, so a single request from any of them fails the test.
  EXPECT_TRUE(Requests().empty());

  // Where no byte is read or written, no pointer is needed.
  std::uint32_t outLength = 0xDEADBEEF;
  EXPECT_EQ(SM_EncryptFinal(handle_, nullptr, 0, nullptr, 0, &outLength), SM_OK);
  // The length is still written on this path: the preset 0xDEADBEEF must become 0, which is why
  // outLength stays mandatory when the data pointers are not.
  EXPECT_EQ(outLength, 0u);
  EXPECT_EQ(SM_DecryptFinal(handle_, nullptr, 0, nullptr, 0, &outLength), SM_OK);
  EXPECT_TRUE(Requests().empty());
  std::array<std::uint8_t, 8> mac{};
  // An empty MAC still needs its final block, which carries filler and the trailer, so this call
  // sends one request where the empty cipher calls sent none. The result pointer is needed, the
  // input pointer is not.
  EXPECT_EQ(SM_MacFinal(handle_, nullptr, 0, 0, mac.data()), SM_OK);
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
}  // namespace sm::test
