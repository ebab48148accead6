/*
 * Joins fixed prefixes with an operation, size, mode or thread count to form slash-separated
 * benchmark names. Registration and lookup match on the exact text, so both must pass the same
 * arguments under the same options. SweepChunks reads gOptions, so its list is settled only once
 * ParseOptions has run.
 */
#include "names.h"

#include "bulk_rig.h"
#include "options.h"
#include "rig.h"

namespace sm::bench {

std::string BulkName(const char* op) { return std::string("bulk/") + op + "/" + std::to_string(BulkBytes(User(op))); }
std::string TokenStreamName(const char* op) {
  return std::string("baseline/hand_framed/") + op + "/" + std::to_string(BulkBytes(User(op)));
}
std::string PairedName(const char* op) { return std::string("paired/") + op; }
std::string RawStreamName(std::size_t bytes, int inFlight) {
  return "baseline/raw_stream/" + std::to_string(bytes) + "/in_flight:" + std::to_string(inFlight);
}
std::string LinkName(const LinkModel& model, LinkMode mode) {
  // Any mode other than kOneTransfer and kChunkCalls gets the last suffix.
  return "link/" + model.name +
         (mode == LinkMode::kOneTransfer ? "/one_transfer"
          : mode == LinkMode::kChunkCalls ? "/2032_byte_calls"
                                          : "/hand_framed_two_in_flight");
}
std::string PairedLinkName(const LinkModel& model) { return "paired/link/" + model.name; }
std::string ScaleName(int threads) { return "scale/SM_COMMTEST/threads:" + std::to_string(threads); }
// The name carries bytes, not chunks: 4 chunks end in the value of 4 * kChunk.
std::string SweepName(const char* kind, std::size_t chunks) {
  return std::string("sweep/") + kind + "/" + std::to_string(chunks * kChunk);
}
std::string Pkcs11PartName(const char* call, std::size_t bytes) {
  return std::string("paired/pkcs11/") + call + "/" + std::to_string(bytes);
}
std::vector<std::size_t> Pkcs11Parts() { return {kChunk, 65536}; }
std::vector<std::size_t> SweepChunks() {
  if (gOptions.smoke) return {1, 2};
  return {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
}

}  // namespace sm::bench
