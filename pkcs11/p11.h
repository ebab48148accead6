// Shared by the parts of the PKCS#11 module: the Cryptoki header, the error
// that carries a CK_RV out of the internal steps, and small byte helpers.
#pragma once

#include <p11-kit/pkcs11.h>

// The header's compatibility names are macros over lower-case words
// (value, count, reserved...). The structures are declared by now; the
// words are freed so that they cannot rewrite later code or headers.
#undef cryptoki_version
#undef manufacturer_id
#undef library_description
#undef library_version
#undef slot_description
#undef hardware_version
#undef firmware_version
#undef serial_number
#undef max_session_count
#undef session_count
#undef max_rw_session_count
#undef rw_session_count
#undef max_pin_len
#undef min_pin_len
#undef total_public_memory
#undef free_public_memory
#undef total_private_memory
#undef free_private_memory
#undef utc_time
#undef slot_id
#undef device_error
#undef value
#undef value_len
#undef count
#undef parameter
#undef parameter_len
#undef params
#undef min_key_size
#undef max_key_size
#undef create_mutex
#undef destroy_mutex
#undef lock_mutex
#undef unlock_mutex
#undef reserved
#undef hash_alg
#undef s_len
#undef source_data
#undef source_data_len
#undef counter_bits
#undef iv_ptr
#undef iv_len
#undef iv_bits
#undef aad_ptr
#undef aad_len
#undef tag_bits
#undef shared_data_len
#undef shared_data
#undef public_data_len
#undef public_data
#undef string_data
#undef string_data_len
#undef data_params

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace p11 {

using Bytes = std::vector<std::uint8_t>;

// Thrown by the internal steps; each C_ function turns it back into its
// return value. Anything else thrown becomes CKR_GENERAL_ERROR.
struct Error {
  CK_RV rv;
};

[[noreturn]] inline void Fail(CK_RV rv) { throw Error{rv}; }

// The one slot of the module: the token's device.
inline constexpr CK_SLOT_ID kSlotId = 0;

// Overwrites `size` bytes so that the compiler cannot drop the stores.
void Wipe(void* data, std::size_t size);

// A byte buffer that is wiped when it goes away: PINs, signature blocks.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t size = 0) : bytes_(size) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { Wipe(bytes_.data(), bytes_.size()); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void Swap(WipedBytes& other) { bytes_.swap(other.bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Copies `text` into a fixed-width Cryptoki field, padded with blanks.
void Blank(CK_UTF8CHAR* field, std::size_t width, const std::string& text);

// The bytes of a plain value, as attribute values carry them.
template <class T>
Bytes ValueBytes(const T& value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

}  // namespace p11
