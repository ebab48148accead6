// SoftHSM2 through its PKCS#11 module, loaded with dlopen: the in-process
// software token a developer would otherwise use, for the operations that
// match the token's (AES-CBC updates, raw RSA-1024, random bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace sm::bench {

class SoftHsm {
 public:
  // Loads `module`, initialises a fresh token whose files live under `root`
  // and logs in with an AES-128 key and an RSA-1024 key pair generated on
  // it. On failure ok() is false and error() says why.
  SoftHsm(const std::filesystem::path& module, const std::filesystem::path& root);
  ~SoftHsm();
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Starts an AES-128-CBC encryption (zero IV) that EncryptUpdate continues.
  bool EncryptInit();
  bool EncryptUpdate(const std::uint8_t* input, std::size_t length, std::uint8_t* output);
  // Ends the running encryption, so that the session can start another.
  bool EncryptEnd();
  // The raw RSA private-key operation (CKM_RSA_X_509 signature) on 128 bytes.
  bool RsaPrivate(const std::uint8_t* input, std::uint8_t* output);
  // The raw RSA public-key operation (CKM_RSA_X_509 encryption) on 128 bytes.
  bool RsaPublic(const std::uint8_t* input, std::uint8_t* output);
  bool Random(std::uint8_t* output, std::size_t length);

 private:
  bool Fail(const std::string& what, unsigned long rv);

  void* library_ = nullptr;
  void* functions_ = nullptr;  // CK_FUNCTION_LIST*
  unsigned long session_ = 0;
  unsigned long aesKey_ = 0, publicKey_ = 0, privateKey_ = 0;
  bool initialized_ = false;
  bool ok_ = false;
  std::string error_;
};

}  // namespace sm::bench
