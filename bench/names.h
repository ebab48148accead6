// The names secmodule_bench registers its benchmarks under, which the
// report looks its figures up by.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "link_rig.h"

namespace sm::bench {

std::string BulkName(const char* op);
std::string TokenStreamName(const char* op);
std::string PairedName(const char* op);
std::string RawStreamName(std::size_t bytes, int inFlight);
std::string LinkName(const LinkModel& model, LinkMode mode);
std::string PairedLinkName(const LinkModel& model);
std::string ScaleName(int threads);
std::string SweepName(const char* kind, std::size_t chunks);
// The PKCS#11 module's multi-part operations: parts of one chunk and of 64 KiB.
std::string Pkcs11PartName(const char* call, std::size_t bytes);
std::vector<std::size_t> Pkcs11Parts();
// The transfer sizes of the sweep, in chunks.
std::vector<std::size_t> SweepChunks();

}  // namespace sm::bench
