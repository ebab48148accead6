/*
 * Splits incoming bytes into requests, each a fixed-size header and the inLength bytes it
 * announces; Arrived reports whether Next has something to act on and consumes nothing itself.
 */
#include "devsvc/request_reader.h"

namespace sm::devsvc {

RequestReader::Result RequestReader::Next(RequestHeader& header, std::span<const std::uint8_t>& input) {
  if (!reader_.Fill(RequestHeader::kSize)) return Result::kEnd;
  header = DecodeRequestHeader(reader_.view().first<RequestHeader::kSize>());
  // Checked before the second Fill, so an excessive inLength is never used as an amount to read.
  if (!header.WithinLimit()) return Result::kTooLong;
  if (!reader_.Fill(RequestHeader::kSize + header.inLength)) return Result::kEnd;
  reader_.Consume(RequestHeader::kSize);
  input = reader_.Take(header.inLength);
  return Result::kMessage;
}

RequestReader::Result RequestReader::Arrived() {
  auto whole = [&] {
    if (reader_.buffered() < RequestHeader::kSize) return false;
    const RequestHeader h = DecodeRequestHeader(reader_.view().first<RequestHeader::kSize>());
    // An over-limit header counts as whole because Next rejects it without its body.
    return !h.WithinLimit() || reader_.buffered() >= RequestHeader::kSize + h.inLength;
  };
  if (whole()) return Result::kMessage;
  if (!reader_.FillAvailable()) return Result::kEnd;
  return whole() ? Result::kMessage : Result::kNotYet;
}

}  // namespace sm::devsvc
