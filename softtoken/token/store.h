// The token's persistent store: one SQLite database in the state directory.
//
// Every change is one write transaction (BEGIN IMMEDIATE ... COMMIT) and a
// change method returns true only after its COMMIT succeeded, so the token
// acknowledges exactly the changes that survive a crash. The database runs
// in WAL mode with synchronous=FULL, foreign keys on (checked after opening)
// and a busy timeout. Every value goes in through a bound parameter.
//
// Secrets at rest: the PIN and the secure-memory password are kept only as
// salted PBKDF2 verifiers; private RSA components and key-encryption keys
// are sealed (AES-256-GCM) under the token's master key, which is itself
// stored only wrapped under a key derived from the PIN; the secure memory is
// sealed under a key derived from its password.
//
// Not thread-safe: the token calls it under the token's lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "token/crypto.h"
#include "token/export_policy.h"

namespace sm::softtoken {

constexpr std::size_t kNvPageSize = 512;
constexpr std::size_t kNvPages = 40;

struct TokenRecord {
  std::uint32_t serial = 0;
  std::uint32_t kdfIterations = 0;
  Bytes pinSalt, pinVerifier, masterWrapped;
  unsigned pinTries = 0;
  Bytes smSalt, smVerifier;
  unsigned smTries = 0;
  Bytes syscard;
  std::uint16_t nextRsaHandle = 0;
  std::uint16_t nextKekHandle = 0;
};

struct RsaRecord {
  std::uint16_t handle = 0;
  bool isPrivate = false;
  unsigned bits = 0;
  Bytes modulus, publicExponent;
  Bytes sealedPrivate;  // empty for a public key
  KeyProvenance provenance;  // a public key's is kClear
};

struct KekRecord {
  std::uint16_t handle = 0;
  Bytes sealed;
  KekOrigin origin = KekOrigin::kClear;
};

struct CertificateRecord {
  std::string pem;
  std::optional<std::uint16_t> keyHandle;
};

// Everything the store holds, read at start-up.
struct StoreContents {
  TokenRecord token;
  Bytes nv;  // kNvPages * kNvPageSize bytes
  Bytes secureMemorySealed;
  std::vector<RsaRecord> rsaKeys;
  std::vector<KekRecord> keks;
  std::map<unsigned, std::uint16_t> basicKeys;         // number -> handle
  std::map<unsigned, CertificateRecord> certificates;  // slot -> certificate
};

class Store {
 public:
  static constexpr const char* kFileName = "token.db";

  // Opens the store of a provisioned state directory. On failure returns
  // nullptr and a message naming the path and the reason.
  static std::unique_ptr<Store> Open(const std::filesystem::path& dir, std::string& error);
  // Creates a fresh, empty store (the database file must not exist).
  static std::unique_ptr<Store> Create(const std::filesystem::path& dir, std::string& error);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool Load(StoreContents& out);

  // Runs `body` inside one write transaction; commits when it returns true,
  // rolls back otherwise. Returns true only after a successful COMMIT.
  bool Transaction(const std::function<bool()>& body);

  // Statements for use inside Transaction (each also works on its own, in
  // SQLite's implicit transaction, but the token never does that).
  bool PutToken(const TokenRecord& t);
  bool PutNvPage(std::size_t page, ByteView data);
  bool PutSecureMemory(ByteView sealed);
  bool PutRsa(const RsaRecord& r);
  bool DeleteRsa(std::uint16_t handle);
  bool PutKek(const KekRecord& k);
  bool DeleteKek(std::uint16_t handle);
  bool PutBasicKey(unsigned number, std::uint16_t handle);
  bool PutCertificate(unsigned slot, const CertificateRecord& c);

  // Single-statement updates of the token row, each its own transaction.
  bool SetPinTries(unsigned tries);
  bool SetSecureMemoryTries(unsigned tries);

  const std::string& lastError() const { return lastError_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Store(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
  static std::unique_ptr<Store> OpenFile(const std::filesystem::path& dir, bool create, std::string& error);
  bool Exec(const char* sql);
  bool HasColumn(const char* table, const char* column);
  bool AddOriginColumns();
  bool Run(const char* sql, const std::function<bool(sqlite3_stmt*)>& bind);
  void Fail(const char* what);

  sqlite3* db_;
  std::filesystem::path path_;
  std::string lastError_;
};

}  // namespace sm::softtoken
