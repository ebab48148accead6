// Sessions: their handles, flags and the operation each has under way.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "cipher.h"
#include "digest.h"
#include "rsa.h"
#include "p11.h"

namespace p11 {

struct Session {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  CK_FLAGS flags = 0;
  std::optional<std::vector<CK_OBJECT_HANDLE>> found;  // between FindObjectsInit and Final
  std::size_t foundAt = 0;
  std::unique_ptr<Digest> digest;
  std::unique_ptr<SignatureOperation> sign;
  std::unique_ptr<SignatureOperation> verify;
  std::unique_ptr<RsaCipherOperation> decrypt;
  std::unique_ptr<RsaCipherOperation> encrypt;
  std::unique_ptr<CipherOperation> encryptCipher;
  std::unique_ptr<CipherOperation> decryptCipher;

  bool readWrite() const { return (flags & CKF_RW_SESSION) != 0; }
};

class SessionTable {
 public:
  CK_SESSION_HANDLE Open(CK_FLAGS flags);
  // The session `handle`; CKR_SESSION_HANDLE_INVALID when there is none.
  Session& Get(CK_SESSION_HANDLE handle);
  // CKR_SESSION_HANDLE_INVALID when there is none.
  void Close(CK_SESSION_HANDLE handle);
  void CloseAll() { sessions_.clear(); }
  bool empty() const { return sessions_.empty(); }
  CK_ULONG count() const { return sessions_.size(); }
  CK_ULONG readWriteCount() const;
  // Ends the operations that use a private object (after a logout).
  void EndPrivateOperations();

 private:
  std::map<CK_SESSION_HANDLE, Session> sessions_;
  CK_SESSION_HANDLE next_ = 1;
};

}  // namespace p11
