/*
 * Checks the header encoding in both directions against byte tables, then the length limit on its
 * own. Each table row drives both Encode and the matching decoder, so a byte order mistake made
 * the same way in both cannot cancel out. The first request row serves again to check encoding
 * into part of a larger buffer.
 */
#include "devsvc/wire_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace sm::devsvc {
namespace {

// The byte layouts written out by hand: every field a u32, little-endian, in
// the order tag, ioControlCode, inLength, outLength (request) and tag,
// error, outLength (reply).
struct RequestCase {
  const char* name;
  RequestHeader header;
  RequestHeader::Bytes bytes;
};

// The tag 0x0A0B0C0D has four different bytes, so a wrong byte order shows: it must come out as 0D
// 0C 0B 0A. Likewise 2048 is 0x0800, stored as 00 08 00 00, and kMaxLength is 65536, stored as 00
// 00 01 00.
const RequestCase kRequests[] = {
    {"exchange", {0x00000001, kIoctlExchange, 6, 2048},
     {0x01, 0, 0, 0, 0x50, 0x20, 0x22, 0, 6, 0, 0, 0, 0x00, 0x08, 0, 0}},
    {"register", {0x0A0B0C0D, kIoctlRegister, 24, 0},
     {0x0D, 0x0C, 0x0B, 0x0A, 0x8C, 0x20, 0x22, 0, 24, 0, 0, 0, 0, 0, 0, 0}},
    {"unregister", {7, kIoctlUnregister, 24, 0},
     {7, 0, 0, 0, 0x90, 0x20, 0x22, 0, 24, 0, 0, 0, 0, 0, 0, 0}},
    {"reset channel", {8, kIoctlResetChannel, 4, 0},
     {8, 0, 0, 0, 0x3D, 0x20, 0x22, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
    {"reset pipe", {9, kIoctlResetPipe, 4, 0},
     {9, 0, 0, 0, 0x35, 0x20, 0x22, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
    {"longest", {0xFFFFFFFF, kIoctlExchange, kMaxLength, kMaxLength},
     {0xFF, 0xFF, 0xFF, 0xFF, 0x50, 0x20, 0x22, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
};

TEST(WireFormat, RequestHeaderLayout) {
  static_assert(RequestHeader::kSize == 16);
  for (const RequestCase& c : kRequests) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.header), c.bytes);
    EXPECT_EQ(DecodeRequestHeader(c.bytes), c.header);
  }
}

struct ReplyCase {
  const char* name;
  ReplyHeader header;
  ReplyHeader::Bytes bytes;
};

// The error is the second word, so 19 lands at offset 4 and the output length at offset 8.
const ReplyCase kReplies[] = {
    {"success with output", {0x00000001, 0, 0x0806}, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x06, 0x08, 0, 0}},
    {"token gone", {0x01020304, 19, 0}, {0x04, 0x03, 0x02, 0x01, 19, 0, 0, 0, 0, 0, 0, 0}},
    {"malformed request", {5, 22, 0}, {5, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0}},
    {"longest", {6, 0, kMaxLength}, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
};

TEST(WireFormat, ReplyHeaderLayout) {
  static_assert(ReplyHeader::kSize == 12);
  for (const ReplyCase& c : kReplies) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.header), c.bytes);
    EXPECT_EQ(DecodeReplyHeader(c.bytes), c.header);
  }
}

TEST(WireFormat, EncodesIntoTheFrontOfALongerBuffer) {
  std::array<std::uint8_t, RequestHeader::kSize + 3> buffer;
  // The filler occurs nowhere in the encoded header, so a byte written too far would show.
  buffer.fill(0xEE);
  // `first` with a constant size gives a span whose length is part of its type, here 16 of the 19
  // bytes.
  Encode(kRequests[0].header, std::span(buffer).first<RequestHeader::kSize>());
  EXPECT_TRUE(std::equal(kRequests[0].bytes.begin(), kRequests[0].bytes.end(), buffer.begin()));
  EXPECT_EQ(buffer[RequestHeader::kSize], 0xEE);  // nothing written behind the header
  EXPECT_EQ(DecodeRequestHeader(std::span(buffer).first<RequestHeader::kSize>()), kRequests[0].header);
}

TEST(WireFormat, LengthLimit) {
  struct Case {
    std::uint32_t inLength, outLength;
    bool within;
  };
  // The limit is inclusive and applies to each length by itself: one above it fails even when the
  // other is 0.
  const Case cases[] = {
      {0, 0, true},
      {kMaxLength, kMaxLength, true},
      {kMaxLength + 1, 0, false},
      {0, kMaxLength + 1, false},
      {0xFFFFFFFF, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    // The outer parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ((RequestHeader{1, kIoctlExchange, c.inLength, c.outLength}.WithinLimit()), c.within)
        << c.inLength << " " << c.outLength;
  }
}

}  // namespace
}  // namespace sm::devsvc
