// The token's persistent store: one SQLite database in the state directory.
//
// Every change is one write transaction (BEGIN IMMEDIATE ... COMMIT) and a
// change method returns true only after its COMMIT succeeded, so the token
// acknowledges exactly the changes that survive a crash. The database runs
// in WAL mode with synchronous=FULL, foreign keys on (checked after opening)
// and a busy timeout. Every value goes in through a bound parameter.
//
// Secrets at rest: the PIN and the secure-memory password are kept only as
// salted PBKDF2 verifiers; private RSA components, key-encryption keys, the
// key that seals private keys handed out to the host ("form key") and the
// login-only ranges of the non-volatile memory are sealed (AES-256-GCM, a
// fresh nonce per write, the record's identity as associated data) under the
// token's master key, which is itself stored only wrapped under a key
// derived from the PIN; the secure memory is sealed under a key derived from
// its password. The associated data of a private RSA payload or a KEK also
// holds every attribute of its row that the export policy reads (and an RSA
// key's public part), so that a row edited without the PIN holds a key that
// no longer opens, never one that leaves more easily. The rest of the non-volatile memory, which the token serves
// without a login, is sealed under a device key kept in the store: that
// keeps it out of the file in clear and binds each part to its place, but
// whoever holds the file holds that key too.
//
// Old content does not linger: secure_delete is on, so SQLite overwrites
// what a change removes, and every transaction that changed sealed material
// ends with a checkpoint that truncates the write-ahead log.
//
// Not thread-safe: the token calls it under the token's lock.
//
// Its parts: store.cpp opens the database (after state_file.h's checks of
// the directory and the file), keeps its schema and runs the transactions;
// store_records.cpp reads and writes the records; store_sealing.cpp seals
// what goes into them and re-seals on a PIN change, and holds no SQL.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "token/crypto.h"
#include "token/export_policy.h"

namespace sm::softtoken {

constexpr std::size_t kNvPageSize = 512;
constexpr std::size_t kNvPages = 40;
constexpr std::size_t kNvBytes = kNvPageSize * kNvPages;

// Byte ranges [begin, end) of the non-volatile memory that only a logged-in
// channel may read: the special key-encryption-key slots (words
// 0x4800-0x48FF) and the private-key slots (words 0x4B08-0x50A7). Each page
// is stored as up to two sealed parts, its bytes inside these ranges and
// its bytes outside them.
struct NvRange {
  std::size_t begin, end;
};
inline constexpr NvRange kNvPrivateRanges[] = {{0x0000, 0x0200}, {0x0610, 0x1150}};

// Associated data of the sealed objects: a label and the object's 16-bit
// identity (handle or page), little-endian.
Bytes ObjectAad(const char* label, std::uint16_t id);
const Bytes& MasterKeyAad();

// How the store and the token name a key in messages: "RSA key 0x0107",
// "KEK 0x1002".
std::string KeyName(const char* kind, std::uint16_t handle);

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
  // The form key sealed under the master key.
  Bytes formKeySealed;
};

struct RsaRecord {
  std::uint16_t handle = 0;
  bool isPrivate = false;
  unsigned bits = 0;
  Bytes modulus, publicExponent;
  Bytes sealedPrivate;  // empty for a public key
  KeyProvenance provenance;  // a public key's is kClear
  // Its row holds origin columns no token writes (they contradict each
  // other or name no origin): it reads as generated and its seal does not
  // open.
  bool damaged = false;
};

struct KekRecord {
  std::uint16_t handle = 0;
  Bytes sealed;
  KekOrigin origin = KekOrigin::kClear;
  bool damaged = false;  // as RsaRecord::damaged
};

// Seals made again, by handle: private RSA payloads and KEKs.
struct KeySeals {
  std::map<std::uint16_t, Bytes> rsa, kek;
};

struct CertificateRecord {
  std::string pem;
  std::optional<std::uint16_t> keyHandle;
};

// What a PIN change made: the new token row, the new master key and every
// object re-sealed under it (handle -> sealed bytes).
struct PinChange {
  TokenRecord token;
  LockedBytes master;
  KeySeals sealed;
};

// Everything the store holds, read at start-up.
struct StoreContents {
  TokenRecord token;
  // kNvBytes bytes; the login-only ranges read as erased (0xFF) until
  // Store::OpenPrivateNv fills them in.
  LockedBytes nv;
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
  // Seals and writes every part of the non-volatile memory that the bytes
  // [offset, offset + length) of `nv` (all kNvBytes of it) touch: the
  // login-only parts under `master` (which must then be given), the others
  // under the device key.
  bool PutNv(ByteView nv, std::size_t offset, std::size_t length, ByteView master);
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

  // Unseals the login-only parts of the non-volatile memory, sealed under
  // `master`, into `nv` (kNvBytes); on failure they are left erased.
  bool OpenPrivateNv(ByteView master, std::span<std::uint8_t> nv);
  // Wipes the login-only ranges of `nv` back to the erased state.
  static void ForgetPrivateNv(std::span<std::uint8_t> nv);

  // The key that seals private keys handed out to the host, unsealed from
  // the token row. Empty when it does not open.
  static LockedBytes OpenFormKey(ByteView master, const TokenRecord& t);
  // Makes a fresh form key for a new token and seals it into t.
  static bool NewFormKey(ByteView master, TokenRecord& t);

  // Seals a private RSA payload, or a KEK, into its record under `master`;
  // the associated data binds the record's handle, origin (and KEK id) and,
  // for an RSA key, its bits, modulus and exponent, so set those first.
  static bool SealKey(ByteView master, ByteView payload, RsaRecord& r);
  static bool SealKey(ByteView master, ByteView key, KekRecord& k);
  // Opens one; false when the seal does not open with the record's
  // attributes as they are now (a row edited or damaged). A seal made by
  // an earlier release bound only the kind and the handle: it still opens,
  // and `earlier` (when given) says so.
  static bool OpenKey(ByteView master, const RsaRecord& r, LockedBytes& payload, bool* earlier = nullptr);
  static bool OpenKey(ByteView master, const KekRecord& k, LockedBytes& key, bool* earlier = nullptr);
  // Seals again, in one transaction, every private payload and KEK that
  // opens only in the earlier format, binding the attributes its row holds
  // now; the new seals go into `resealed`, and the records that open in
  // neither format are named in `damaged`. Writes nothing when every seal
  // is current.
  bool UpgradeSeals(ByteView master, KeySeals& resealed, std::vector<std::string>& damaged);

  // Changes the PIN of `current`, whose master key is `oldMaster`: a fresh
  // salt, verifier and master key, the form key and every object the master
  // key seals (private RSA payloads, key-encryption keys, login-only
  // non-volatile parts) re-sealed under the new master key, all in one
  // transaction. Nothing changes on failure.
  bool ChangePin(ByteView newPin, ByteView oldMaster, const TokenRecord& current, PinChange& out);

  const std::string& lastError() const { return lastError_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  // The version of the schema in the token row; a store of any other is
  // refused.
  static constexpr int kSchemaVersion = 2;

  Store(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
  static std::unique_ptr<Store> OpenFile(const std::filesystem::path& dir, bool create, std::string& error);
  bool Exec(const char* sql);
  bool HasColumn(const char* table, const char* column);
  bool AddOriginColumns();
  bool Run(const char* sql, const std::function<bool(sqlite3_stmt*)>& bind);
  void Fail(const char* what);
  bool ReadDeviceKey();
  void Checkpoint();

  // The rows of sealed material (store_records.cpp).
  bool PutNvRow(std::size_t page, bool privatePart, int sealedBy, ByteView sealed);
  // Calls `part` with the page number and the sealed bytes of each stored
  // part of the one kind; stops, returning false, at the first false.
  bool ForEachNvPart(bool privatePart, const std::function<bool(std::size_t, ByteView)>& part);
  // Every RSA key and every KEK, as Load reads them.
  bool ReadRsaRecords(std::vector<RsaRecord>& out);
  bool ReadKekRecords(std::vector<KekRecord>& out);
  enum class SealedTable { kRsa, kKek };
  // Replaces the sealed bytes of the one object with handle `id`.
  bool ReplaceSealed(SealedTable table, std::uint16_t id, ByteView sealed);

  // Sealing them (store_sealing.cpp).
  // Seals one part of a page (its login-only bytes or the others) from the
  // full memory image `nv` under `key`; `sealedBy` records which key.
  bool PutNvPart(ByteView nv, std::size_t page, bool privatePart, ByteView key, int sealedBy);
  // Opens every login-only part into `nv` under `master`, adding each
  // page's number to `pages` when given.
  bool OpenPrivateParts(ByteView master, std::span<std::uint8_t> nv, std::vector<std::size_t>* pages);
  // Opens every part served without a login into `nv` under the device key.
  bool OpenPublicNv(std::span<std::uint8_t> nv);
  // Inside a transaction: opens every private payload and KEK under `from`
  // and seals it under `to` in the current format. With `damaged` given,
  // only seals of the earlier format are made again and a record that does
  // not open is named there; without it, one that does not open fails the
  // whole.
  bool ResealKeys(ByteView from, ByteView to, KeySeals& resealed, std::vector<std::string>* damaged);

  sqlite3* db_;
  std::filesystem::path path_;
  std::string lastError_;
  LockedBytes deviceKey_;
  LockedBytes partPlain_;  // a page part's bytes while PutNvPart seals them
  // Set by a statement that changed sealed material; the transaction that
  // ran it ends with a checkpoint.
  bool sealedChanged_ = false;
};

}  // namespace sm::softtoken
