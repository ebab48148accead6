// Column and parameter helpers shared by the store's files.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "token/crypto.h"

namespace sm::softtoken::store_sqlite {

inline Bytes Column(sqlite3_stmt* s, int i) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
  const int n = sqlite3_column_bytes(s, i);
  return p == nullptr ? Bytes{} : Bytes(p, p + n);
}

inline bool BindBlob(sqlite3_stmt* s, int i, ByteView v) {
  // A zero-length blob, not NULL, for empty values.
  static const std::uint8_t kEmpty = 0;
  return sqlite3_bind_blob(s, i, v.empty() ? &kEmpty : v.data(), static_cast<int>(v.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

}  // namespace sm::softtoken::store_sqlite
