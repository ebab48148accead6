/*
 * Keeps open sessions in a map keyed by handle: Open adds an entry, Get lends it out, Close
 * removes it with the operations it owns, and EndPrivateOperations drops operations while the
 * sessions stay open.
 */
#include "session.h"

namespace p11 {

CK_SESSION_HANDLE SessionTable::Open(CK_FLAGS flags) {
  // Handles count up from 1 and Close frees none for reuse: open 1 and 2, close 1, and the next is
  // 3.
  const CK_SESSION_HANDLE handle = next_++;
  Session& session = sessions_[handle];
  session.handle = handle;
  session.flags = flags;
  return handle;
}

// The reference survives other sessions opening and closing, as map entries do not move, but not
// this session's own Close.
Session& SessionTable::Get(CK_SESSION_HANDLE handle) {
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) Fail(CKR_SESSION_HANDLE_INVALID);
  return it->second;
}

void SessionTable::Close(CK_SESSION_HANDLE handle) {
  if (sessions_.erase(handle) == 0) Fail(CKR_SESSION_HANDLE_INVALID);
}

CK_ULONG SessionTable::readWriteCount() const {
  CK_ULONG count = 0;
  for (const auto& [handle, session] : sessions_) count += session.readWrite() ? 1 : 0;
  return count;
}

void SessionTable::EndPrivateOperations() {
  for (auto& [handle, session] : sessions_) {
    // Every signing, decrypting and secret key is private; a search may hold
    // private handles.
    session.sign.reset();
    session.decrypt.reset();
    session.encryptCipher.reset();
    session.decryptCipher.reset();
    session.found.reset();
  }
}

}  // namespace p11
