// Frame writer: bounds, sticky errors and byte order; the mapping of token
// status words.
#include "device/frame_writer.h"

#include <gtest/gtest.h>

#include <array>

#include "device/device_link.h"

namespace sm::device {
namespace {

TEST(FrameWriterTest, WritesLittleEndianAndStopsAtTheEnd) {
  std::array<std::uint8_t, 8> buf{};
  FrameWriter w(buf);
  w.U16(0x1234).U32(0xA1B2C3D4);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.size(), 6u);
  EXPECT_EQ(buf[0], 0x34);
  EXPECT_EQ(buf[1], 0x12);
  EXPECT_EQ(buf[2], 0xD4);
  EXPECT_EQ(buf[5], 0xA1);

  w.U32(0xFFFFFFFF);  // 4 bytes do not fit in the 2 left
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(buf[6], 0) << "a write that does not fit writes nothing";
  w.U16(0xFFFF);
  EXPECT_FALSE(w.ok()) << "the error is sticky even when a later write would fit";
  EXPECT_EQ(buf[6], 0);
}

TEST(StatusMappingTest, MapsOnlyWordsWithEveryBitOfC063) {
  struct Case {
    std::uint16_t status;
    StatusCode expected;
  };
  for (const Case c : {Case{0xC063, 9}, Case{0xFFFF, 9}, Case{0xC062, 0xC062}, Case{0x63C0, 0x63C0},
                       Case{0xC3E3, 9}, Case{0x0001, 1}}) {
    EXPECT_EQ(MapStatus(c.status), c.expected) << std::hex << c.status;
  }
}

}  // namespace
}  // namespace sm::device
