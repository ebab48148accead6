#include "devsvc/request_reader.h"

namespace sm::devsvc {

RequestReader::Result RequestReader::Next(RequestHeader& header, std::span<const std::uint8_t>& input) {
  if (!reader_.Fill(RequestHeader::kSize)) return Result::kEnd;
  header = DecodeRequestHeader(reader_.view().first<RequestHeader::kSize>());
  if (!header.WithinLimit()) return Result::kTooLong;
  if (!reader_.Fill(RequestHeader::kSize + header.inLength)) return Result::kEnd;
  reader_.Consume(RequestHeader::kSize);
  input = reader_.Take(header.inLength);
  return Result::kMessage;
}

}  // namespace sm::devsvc
