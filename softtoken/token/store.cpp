#include "token/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "token/blobs.h"

namespace sm::softtoken {
namespace {

// The schema version kept in the token row; a store of any other version is
// refused.
constexpr int kSchemaVersion = 2;

// Which key seals a part of the non-volatile memory (nv_part.sealed_by): the
// device key the parts served without a login, the master key the others.
constexpr int kByDeviceKey = 0;
constexpr int kByMasterKey = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE token(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  schema_version INTEGER NOT NULL,
  serial INTEGER NOT NULL,
  kdf_iterations INTEGER NOT NULL,
  pin_salt BLOB NOT NULL,
  pin_verifier BLOB NOT NULL,
  pin_tries INTEGER NOT NULL,
  master_wrapped BLOB NOT NULL,
  sm_salt BLOB NOT NULL,
  sm_verifier BLOB NOT NULL,
  sm_tries INTEGER NOT NULL,
  syscard BLOB NOT NULL,
  next_rsa_handle INTEGER NOT NULL,
  next_kek_handle INTEGER NOT NULL,
  device_key BLOB NOT NULL DEFAULT x'',
  form_key_sealed BLOB NOT NULL DEFAULT x'');
CREATE TABLE secure_memory(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  sealed BLOB NOT NULL);
CREATE TABLE rsa_key(
  handle INTEGER PRIMARY KEY CHECK (handle > 0 AND handle <= 65535),
  is_private INTEGER NOT NULL,
  bits INTEGER NOT NULL,
  modulus BLOB NOT NULL,
  public_exponent BLOB NOT NULL,
  sealed_private BLOB,
  extractable INTEGER NOT NULL,
  origin INTEGER NOT NULL DEFAULT 0,
  origin_kek BLOB);
CREATE TABLE basic_key(
  number INTEGER PRIMARY KEY CHECK (number BETWEEN 0 AND 2),
  handle INTEGER NOT NULL UNIQUE REFERENCES rsa_key(handle) ON DELETE RESTRICT);
CREATE TABLE kek(
  handle INTEGER PRIMARY KEY CHECK (handle > 0 AND handle <= 65535),
  sealed BLOB NOT NULL,
  origin INTEGER NOT NULL DEFAULT 0);
CREATE TABLE certificate(
  slot INTEGER PRIMARY KEY CHECK (slot BETWEEN 0 AND 2),
  pem BLOB NOT NULL,
  key_handle INTEGER REFERENCES rsa_key(handle) ON DELETE RESTRICT);
CREATE TABLE nv_part(
  page INTEGER NOT NULL CHECK (page >= 0 AND page < 40),
  private INTEGER NOT NULL CHECK (private IN (0, 1)),
  sealed_by INTEGER NOT NULL CHECK (sealed_by IN (0, 1)),
  sealed BLOB NOT NULL,
  PRIMARY KEY (page, private));
)sql";

Bytes Column(sqlite3_stmt* s, int i) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
  const int n = sqlite3_column_bytes(s, i);
  return p == nullptr ? Bytes{} : Bytes(p, p + n);
}

bool BindBlob(sqlite3_stmt* s, int i, ByteView v) {
  // A zero-length blob, not NULL, for empty values.
  static const std::uint8_t kEmpty = 0;
  return sqlite3_bind_blob(s, i, v.empty() ? &kEmpty : v.data(), static_cast<int>(v.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

const Bytes& FormKeyAad() {
  static const Bytes a = {'f', 'o', 'r', 'm', '-', 'k', 'e', 'y'};
  return a;
}

bool IsPrivateByte(std::size_t offset) {
  for (const NvRange& r : kNvPrivateRanges) {
    if (offset >= r.begin && offset < r.end) return true;
  }
  return false;
}

// The byte offsets of one part of a page, in address order.
std::vector<std::size_t> PartOffsets(std::size_t page, bool privatePart) {
  std::vector<std::size_t> out;
  for (std::size_t i = page * kNvPageSize; i < (page + 1) * kNvPageSize; ++i) {
    if (IsPrivateByte(i) == privatePart) out.push_back(i);
  }
  return out;
}

Bytes PartAad(std::size_t page, bool privatePart) {
  return ObjectAad(privatePart ? "nv-private" : "nv-public", static_cast<std::uint16_t>(page));
}

// Opens a sealed part into its place in `nv`; false when it does not open or
// has the wrong size.
bool OpenPart(ByteView key, std::size_t page, bool privatePart, ByteView sealed, std::span<std::uint8_t> nv) {
  const std::vector<std::size_t> offsets = PartOffsets(page, privatePart);
  SecretBytes plain;
  if (offsets.empty() || !Open(key, PartAad(page, privatePart), sealed, plain) || plain.size() != offsets.size()) {
    return false;
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) nv[offsets[i]] = plain.data()[i];
  return true;
}

}  // namespace

Bytes ObjectAad(const char* label, std::uint16_t id) {
  Bytes a(label, label + std::strlen(label));
  a.push_back(static_cast<std::uint8_t>(id));
  a.push_back(static_cast<std::uint8_t>(id >> 8));
  return a;
}

const Bytes& MasterKeyAad() {
  static const Bytes a = {'m', 'a', 's', 't', 'e', 'r', '-', 'k', 'e', 'y'};
  return a;
}

std::unique_ptr<Store> Store::Open(const std::filesystem::path& dir, std::string& error) {
  return OpenFile(dir, false, error);
}

std::unique_ptr<Store> Store::Create(const std::filesystem::path& dir, std::string& error) {
  return OpenFile(dir, true, error);
}

std::unique_ptr<Store> Store::OpenFile(const std::filesystem::path& dir, bool create, std::string& error) {
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) {
    error = "state directory " + dir.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "state directory " + dir.string() + ": not a directory";
    return nullptr;
  }
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    error = "state directory " + dir.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  const std::filesystem::path file = dir / kFileName;
  if (create) {
    // Create the file ourselves so that it is 0600 whatever the umask;
    // SQLite gives its -wal and -shm files the database file's mode.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "state file " + file.string() + ": " +
              (errno == EEXIST ? std::string("already exists (the token is provisioned)") : std::strerror(errno));
      return nullptr;
    }
    ::close(fd);
  } else {
    if (lstat(file.c_str(), &st) != 0) {
      error = "state file " + file.string() + ": " +
              (errno == ENOENT ? std::string("missing (run smtokend init --state-dir ") + dir.string() + ")"
                               : std::string(std::strerror(errno)));
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      error = "state file " + file.string() + ": not a regular file";
      return nullptr;
    }
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
      error = "state file " + file.string() + ": mode " + mode +
              " lets group or others in; it holds key material, make it 0600";
      return nullptr;
    }
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    error = "state file " + file.string() + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Store> store(new Store(db, file));
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  if (!store->Exec("PRAGMA journal_mode=WAL") || !store->Exec("PRAGMA synchronous=FULL") ||
      !store->Exec("PRAGMA foreign_keys=ON") || !store->Exec("PRAGMA secure_delete=ON")) {
    error = "state file " + file.string() + ": " + store->lastError_;
    return nullptr;
  }
  // foreign_keys is silently ignored inside a transaction or by a build
  // without it, and a build may fix secure_delete: read both back.
  auto pragmaIsOn = [&](const char* sql) {
    bool on = false;
    store->Run(sql, [&](sqlite3_stmt* s) {
      if (sqlite3_step(s) == SQLITE_ROW) on = sqlite3_column_int(s, 0) == 1;
      return true;
    });
    return on;
  };
  if (!pragmaIsOn("PRAGMA foreign_keys")) {
    error = "state file " + file.string() + ": SQLite refused to enforce foreign keys";
    return nullptr;
  }
  if (!pragmaIsOn("PRAGMA secure_delete")) {
    error = "state file " + file.string() + ": SQLite refused to overwrite deleted content (secure_delete)";
    return nullptr;
  }
  if (create) {
    store->deviceKey_ = SecretBytes(32);
    if (!RandomBytes(store->deviceKey_.span())) {
      error = "state file " + file.string() + ": the random generator failed";
      return nullptr;
    }
    if (!store->Transaction([&] { return store->Exec(kSchema); })) {
      error = "state file " + file.string() + ": cannot create the schema: " + store->lastError_;
      return nullptr;
    }
  } else {
    int version = -1;
    store->Run("SELECT schema_version FROM token WHERE id = 1", [&](sqlite3_stmt* s) {
      if (sqlite3_step(s) == SQLITE_ROW) version = sqlite3_column_int(s, 0);
      return true;
    });
    if (version != kSchemaVersion) {
      error = "state file " + file.string() + ": not a provisioned token store" +
              (version < 0 ? std::string(" (") + store->lastError_ + ")" : " (unknown schema version)");
      return nullptr;
    }
    // A quick structural check; a store torn by a crash would fail here.
    std::string check;
    store->Run("PRAGMA quick_check", [&](sqlite3_stmt* s) {
      if (sqlite3_step(s) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(s, 0);
        check = t ? reinterpret_cast<const char*>(t) : "";
      }
      return true;
    });
    if (check != "ok") {
      error = "state file " + file.string() + ": integrity check failed: " + check;
      return nullptr;
    }
    if (!store->AddOriginColumns()) {
      error = "state file " + file.string() + ": cannot add the key origins: " + store->lastError_;
      return nullptr;
    }
    if (!store->ReadDeviceKey()) {
      error = "state file " + file.string() + ": the device key is missing or damaged";
      return nullptr;
    }
  }
  return store;
}

bool Store::ReadDeviceKey() {
  Bytes key;
  Run("SELECT device_key FROM token WHERE id = 1", [&](sqlite3_stmt* s) {
    if (sqlite3_step(s) == SQLITE_ROW) key = Column(s, 0);
    return true;
  });
  const bool ok = key.size() == 32;
  if (ok) deviceKey_ = SecretBytes(key);
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  return ok;
}

void Store::Checkpoint() {
  // Copies the log into the database and truncates it, so that the frames
  // that held the old versions of sealed records are gone. The change is
  // committed whatever this returns; a checkpoint that cannot finish now
  // (a reader outside the daemon) is completed by the next one.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

Store::~Store() { sqlite3_close(db_); }

void Store::Fail(const char* what) {
  lastError_ = std::string(what) + ": " + sqlite3_errmsg(db_);
}

bool Store::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    lastError_ = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return false;
  }
  return true;
}

bool Store::HasColumn(const char* table, const char* column) {
  bool found = false;
  Run("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", [&](sqlite3_stmt* s) {
    found = sqlite3_bind_text(s, 1, table, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_bind_text(s, 2, column, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW;
    return true;
  });
  return found;
}

// A store written before key origins were recorded has no origin columns.
// They are added with defaults that let nothing new out: its RSA keys read
// as generated (they never leave) unless they came in clear, which the
// extractable column recorded, and its KEKs read as having come in clear.
// The columns are an addition with defaults, so the schema version stays.
bool Store::AddOriginColumns() {
  const bool rsa = HasColumn("rsa_key", "origin"), kek = HasColumn("kek", "origin");
  if (rsa && kek) return true;
  return Transaction([&] {
    return (rsa || (Exec("ALTER TABLE rsa_key ADD COLUMN origin INTEGER NOT NULL DEFAULT 0") &&
                    Exec("ALTER TABLE rsa_key ADD COLUMN origin_kek BLOB") &&
                    Exec("UPDATE rsa_key SET origin = 1 WHERE extractable != 0"))) &&
           (kek || Exec("ALTER TABLE kek ADD COLUMN origin INTEGER NOT NULL DEFAULT 0"));
  });
}

bool Store::Run(const char* sql, const std::function<bool(sqlite3_stmt*)>& body) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
    Fail("prepare");
    return false;
  }
  const bool ok = body(s);
  if (!ok && lastError_.empty()) Fail("statement");
  sqlite3_finalize(s);
  return ok;
}

bool Store::Transaction(const std::function<bool()>& body) {
  lastError_.clear();
  sealedChanged_ = false;
  if (!Exec("BEGIN IMMEDIATE")) return false;
  bool ok = body();
  if (ok && !Exec("COMMIT")) ok = false;
  if (!ok) {
    const std::string why = lastError_;
    Exec("ROLLBACK");
    lastError_ = why;
  }
  // Also after a rollback: pages of the change may have reached the log.
  if (sealedChanged_) Checkpoint();
  sealedChanged_ = false;
  return ok;
}

bool Store::Load(StoreContents& out) {
  out = StoreContents{};
  out.nv = SecretBytes(kNvBytes);
  std::memset(out.nv.data(), 0xFF, out.nv.size());
  bool ok = Run(
      "SELECT serial, kdf_iterations, pin_salt, pin_verifier, pin_tries, master_wrapped, sm_salt, sm_verifier, "
      "sm_tries, syscard, next_rsa_handle, next_kek_handle, form_key_sealed FROM token WHERE id = 1",
      [&](sqlite3_stmt* s) {
        if (sqlite3_step(s) != SQLITE_ROW) return false;
        TokenRecord& t = out.token;
        t.serial = static_cast<std::uint32_t>(sqlite3_column_int64(s, 0));
        t.kdfIterations = static_cast<std::uint32_t>(sqlite3_column_int64(s, 1));
        t.pinSalt = Column(s, 2);
        t.pinVerifier = Column(s, 3);
        t.pinTries = static_cast<unsigned>(sqlite3_column_int(s, 4));
        t.masterWrapped = Column(s, 5);
        t.smSalt = Column(s, 6);
        t.smVerifier = Column(s, 7);
        t.smTries = static_cast<unsigned>(sqlite3_column_int(s, 8));
        t.syscard = Column(s, 9);
        t.nextRsaHandle = static_cast<std::uint16_t>(sqlite3_column_int(s, 10));
        t.nextKekHandle = static_cast<std::uint16_t>(sqlite3_column_int(s, 11));
        t.formKeySealed = Column(s, 12);
        return true;
      });
  // Only the parts served without a login; the others need the master key.
  ok = ok && Run("SELECT page, sealed FROM nv_part WHERE private = 0", [&](sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto page = static_cast<std::size_t>(sqlite3_column_int(s, 0));
      if (page >= kNvPages || !OpenPart(deviceKey_.view(), page, false, Column(s, 1), out.nv.span())) {
        lastError_ = "non-volatile page " + std::to_string(page) + " does not open";
        return false;
      }
    }
    return rc == SQLITE_DONE;
  });
  ok = ok && Run("SELECT sealed FROM secure_memory WHERE id = 1", [&](sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) out.secureMemorySealed = Column(s, 0);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  });
  ok = ok && Run(
                 "SELECT handle, is_private, bits, modulus, public_exponent, sealed_private, extractable, origin, "
                 "origin_kek FROM rsa_key",
                 [&](sqlite3_stmt* s) {
                   int rc;
                   while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                     RsaRecord r;
                     r.handle = static_cast<std::uint16_t>(sqlite3_column_int(s, 0));
                     r.isPrivate = sqlite3_column_int(s, 1) != 0;
                     r.bits = static_cast<unsigned>(sqlite3_column_int(s, 2));
                     r.modulus = Column(s, 3);
                     r.publicExponent = Column(s, 4);
                     r.sealedPrivate = Column(s, 5);
                     // extractable is what an older smtokend writes for a
                     // key that came in clear; it leaves origin at 0.
                     const int origin = sqlite3_column_int(s, 6) != 0 ? 1 : sqlite3_column_int(s, 7);
                     const Bytes kekId = Column(s, 8);
                     r.provenance.origin = origin >= 0 && origin <= 3 ? static_cast<KeyOrigin>(origin)
                                                                      : KeyOrigin::kGenerated;
                     if (r.provenance.origin == KeyOrigin::kWrapped) {
                       KekId id{};
                       // A wrapped key without a whole KEK id can leave under no KEK.
                       if (kekId.size() != id.size()) {
                         r.provenance.origin = KeyOrigin::kGenerated;
                       } else {
                         std::copy(kekId.begin(), kekId.end(), id.begin());
                         r.provenance.kek = id;
                       }
                     }
                     out.rsaKeys.push_back(std::move(r));
                   }
                   return rc == SQLITE_DONE;
                 });
  ok = ok && Run("SELECT handle, sealed, origin FROM kek", [&](sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // Anything but 1 reads as clear: the origin that wraps the least.
      const KekOrigin origin = sqlite3_column_int(s, 2) == 1 ? KekOrigin::kWrapped : KekOrigin::kClear;
      out.keks.push_back({static_cast<std::uint16_t>(sqlite3_column_int(s, 0)), Column(s, 1), origin});
    }
    return rc == SQLITE_DONE;
  });
  ok = ok && Run("SELECT number, handle FROM basic_key", [&](sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      out.basicKeys[static_cast<unsigned>(sqlite3_column_int(s, 0))] =
          static_cast<std::uint16_t>(sqlite3_column_int(s, 1));
    }
    return rc == SQLITE_DONE;
  });
  ok = ok && Run("SELECT slot, pem, key_handle FROM certificate", [&](sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      CertificateRecord c;
      const Bytes pem = Column(s, 1);
      c.pem.assign(pem.begin(), pem.end());
      if (sqlite3_column_type(s, 2) != SQLITE_NULL) c.keyHandle = static_cast<std::uint16_t>(sqlite3_column_int(s, 2));
      out.certificates[static_cast<unsigned>(sqlite3_column_int(s, 0))] = std::move(c);
    }
    return rc == SQLITE_DONE;
  });
  return ok;
}

bool Store::PutToken(const TokenRecord& t) {
  sealedChanged_ = true;
  return Run(
      "INSERT OR REPLACE INTO token(id, schema_version, serial, kdf_iterations, pin_salt, pin_verifier, pin_tries, "
      "master_wrapped, sm_salt, sm_verifier, sm_tries, syscard, next_rsa_handle, next_kek_handle, device_key, "
      "form_key_sealed) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      [&](sqlite3_stmt* s) {
        return sqlite3_bind_int(s, 1, kSchemaVersion) == SQLITE_OK &&
               sqlite3_bind_int64(s, 2, t.serial) == SQLITE_OK &&
               sqlite3_bind_int64(s, 3, t.kdfIterations) == SQLITE_OK && BindBlob(s, 4, t.pinSalt) &&
               BindBlob(s, 5, t.pinVerifier) && sqlite3_bind_int(s, 6, static_cast<int>(t.pinTries)) == SQLITE_OK &&
               BindBlob(s, 7, t.masterWrapped) && BindBlob(s, 8, t.smSalt) && BindBlob(s, 9, t.smVerifier) &&
               sqlite3_bind_int(s, 10, static_cast<int>(t.smTries)) == SQLITE_OK && BindBlob(s, 11, t.syscard) &&
               sqlite3_bind_int(s, 12, t.nextRsaHandle) == SQLITE_OK &&
               sqlite3_bind_int(s, 13, t.nextKekHandle) == SQLITE_OK && BindBlob(s, 14, deviceKey_.view()) &&
               BindBlob(s, 15, t.formKeySealed) && sqlite3_step(s) == SQLITE_DONE;
      });
}

bool Store::PutNvPart(ByteView nv, std::size_t page, bool privatePart, ByteView key, int sealedBy) {
  const std::vector<std::size_t> offsets = PartOffsets(page, privatePart);
  SecretBytes plain(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) plain.data()[i] = nv[offsets[i]];
  Bytes sealed;
  if (!Seal(key, PartAad(page, privatePart), plain.view(), sealed)) {
    lastError_ = "sealing non-volatile page " + std::to_string(page) + " failed";
    return false;
  }
  sealedChanged_ = true;
  return Run("INSERT OR REPLACE INTO nv_part(page, private, sealed_by, sealed) VALUES (?1, ?2, ?3, ?4)",
             [&](sqlite3_stmt* s) {
               return sqlite3_bind_int(s, 1, static_cast<int>(page)) == SQLITE_OK &&
                      sqlite3_bind_int(s, 2, privatePart ? 1 : 0) == SQLITE_OK &&
                      sqlite3_bind_int(s, 3, sealedBy) == SQLITE_OK && BindBlob(s, 4, sealed) &&
                      sqlite3_step(s) == SQLITE_DONE;
             });
}

bool Store::PutNv(ByteView nv, std::size_t offset, std::size_t length, ByteView master) {
  if (nv.size() != kNvBytes || length == 0 || offset + length > kNvBytes) {
    lastError_ = "non-volatile write outside the memory";
    return false;
  }
  for (std::size_t page = offset / kNvPageSize; page <= (offset + length - 1) / kNvPageSize; ++page) {
    for (bool privatePart : {false, true}) {
      // Only the parts the write touches are sealed again.
      bool touched = false;
      for (std::size_t i = std::max(offset, page * kNvPageSize);
           i < std::min(offset + length, (page + 1) * kNvPageSize) && !touched; ++i) {
        touched = IsPrivateByte(i) == privatePart;
      }
      if (!touched) continue;
      if (privatePart && master.empty()) {
        lastError_ = "the login-only non-volatile memory needs the master key";
        return false;
      }
      if (!PutNvPart(nv, page, privatePart, privatePart ? master : deviceKey_.view(),
                     privatePart ? kByMasterKey : kByDeviceKey)) {
        return false;
      }
    }
  }
  return true;
}

bool Store::OpenPrivateNv(ByteView master, std::span<std::uint8_t> nv) {
  if (nv.size() != kNvBytes) return false;
  if (OpenPrivateParts(master, nv, nullptr)) return true;
  ForgetPrivateNv(nv);
  return false;
}

bool Store::OpenPrivateParts(ByteView master, std::span<std::uint8_t> nv, std::vector<std::size_t>* pages) {
  return Run("SELECT page, sealed FROM nv_part WHERE private = 1", [&](sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto page = static_cast<std::size_t>(sqlite3_column_int(s, 0));
      if (page >= kNvPages || !OpenPart(master, page, true, Column(s, 1), nv)) {
        lastError_ = "non-volatile page " + std::to_string(page) + " does not open";
        return false;
      }
      if (pages != nullptr) pages->push_back(page);
    }
    return rc == SQLITE_DONE;
  });
}

void Store::ForgetPrivateNv(std::span<std::uint8_t> nv) {
  for (const NvRange& r : kNvPrivateRanges) {
    if (r.end > nv.size()) continue;
    OPENSSL_cleanse(nv.data() + r.begin, r.end - r.begin);
    std::memset(nv.data() + r.begin, 0xFF, r.end - r.begin);
  }
}

SecretBytes Store::OpenFormKey(ByteView master, const TokenRecord& t) {
  SecretBytes key;
  if (!softtoken::Open(master, FormKeyAad(), t.formKeySealed, key) || key.size() != 32) return {};
  return key;
}

bool Store::NewFormKey(ByteView master, TokenRecord& t) {
  SecretBytes key(32);
  return RandomBytes(key.span()) && Seal(master, FormKeyAad(), key.view(), t.formKeySealed);
}

bool Store::ChangePin(ByteView newPin, ByteView oldMaster, const TokenRecord& current, PinChange& out) {
  out = PinChange{};
  lastError_.clear();
  PinChange next;
  next.token = current;
  TokenRecord& t = next.token;
  t.pinSalt.assign(16, 0);
  next.master = SecretBytes(32);
  if (!RandomBytes(t.pinSalt) || !RandomBytes(next.master.span())) {
    lastError_ = "the random generator failed";
    return false;
  }
  const ByteView master = next.master.view();
  PinSecrets pin = DerivePinSecrets(newPin, t.pinSalt, t.kdfIterations);
  // The form key stays what it was, so that blobs sealed to this token
  // before the change still import; only its seal changes.
  const SecretBytes formKey = OpenFormKey(oldMaster, current);
  if (pin.verifier.empty() || formKey.empty() || !Seal(pin.wrapKey.view(), MasterKeyAad(), master, t.masterWrapped) ||
      !Seal(master, FormKeyAad(), formKey.view(), t.formKeySealed)) {
    lastError_ = "sealing the new master key failed";
    return false;
  }
  t.pinVerifier = pin.verifier;

  // Re-seals one object from its old seal; false when the old one does not open.
  auto reseal = [&](const char* label, std::uint16_t id, ByteView key, ByteView sealed, Bytes& fresh) {
    SecretBytes plain;
    if (!softtoken::Open(key, ObjectAad(label, id), sealed, plain) || !Seal(master, ObjectAad(label, id), plain.view(), fresh)) {
      lastError_ = std::string("re-sealing ") + label + " " + std::to_string(id) + " failed";
      return false;
    }
    return true;
  };
  auto collect = [&](const char* sql, std::vector<std::pair<std::uint16_t, Bytes>>& rows) {
    return Run(sql, [&](sqlite3_stmt* s) {
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        rows.emplace_back(static_cast<std::uint16_t>(sqlite3_column_int(s, 0)), Column(s, 1));
      }
      return rc == SQLITE_DONE;
    });
  };
  auto update = [&](const char* sql, std::uint16_t id, ByteView sealed) {
    return Run(sql, [&](sqlite3_stmt* s) {
      return BindBlob(s, 1, sealed) && sqlite3_bind_int(s, 2, id) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE &&
             sqlite3_changes(db_) == 1;
    });
  };
  const bool ok = Transaction([&] {
    if (!PutToken(t)) return false;
    // Every sealed object of one table, re-sealed in place; the new seals
    // are kept for the caller's copy of the records.
    auto resealTable = [&](const char* label, const char* select, const char* change, auto& resealed) {
      std::vector<std::pair<std::uint16_t, Bytes>> rows;
      if (!collect(select, rows)) return false;
      for (const auto& [handle, sealed] : rows) {
        Bytes fresh;
        if (!reseal(label, handle, oldMaster, sealed, fresh) || !update(change, handle, fresh)) return false;
        resealed[handle] = std::move(fresh);
      }
      return true;
    };
    if (!resealTable("rsa", "SELECT handle, sealed_private FROM rsa_key WHERE sealed_private IS NOT NULL",
                     "UPDATE rsa_key SET sealed_private = ?1 WHERE handle = ?2", next.rsaSealed) ||
        !resealTable("kek", "SELECT handle, sealed FROM kek", "UPDATE kek SET sealed = ?1 WHERE handle = ?2",
                     next.kekSealed)) {
      return false;
    }
    // The login-only memory, from the store (no channel need be logged in).
    SecretBytes nv(kNvBytes);
    std::memset(nv.data(), 0xFF, nv.size());
    std::vector<std::size_t> pages;
    if (!OpenPrivateParts(oldMaster, nv.span(), &pages)) return false;
    for (std::size_t page : pages) {
      if (!PutNvPart(nv.view(), page, true, master, kByMasterKey)) return false;
    }
    return true;
  });
  if (!ok) return false;
  out = std::move(next);
  return true;
}

bool Store::PutSecureMemory(ByteView sealed) {
  sealedChanged_ = true;
  return Run("INSERT OR REPLACE INTO secure_memory(id, sealed) VALUES (1, ?1)", [&](sqlite3_stmt* s) {
    return BindBlob(s, 1, sealed) && sqlite3_step(s) == SQLITE_DONE;
  });
}

bool Store::PutRsa(const RsaRecord& r) {
  sealedChanged_ = true;
  return Run(
      "INSERT INTO rsa_key(handle, is_private, bits, modulus, public_exponent, sealed_private, extractable, "
      "origin, origin_kek) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      [&](sqlite3_stmt* s) {
        // extractable keeps its meaning (came in clear) for an older smtokend.
        const bool clear = r.provenance.origin == KeyOrigin::kClear;
        bool ok = sqlite3_bind_int(s, 1, r.handle) == SQLITE_OK && sqlite3_bind_int(s, 2, r.isPrivate) == SQLITE_OK &&
                  sqlite3_bind_int(s, 3, static_cast<int>(r.bits)) == SQLITE_OK && BindBlob(s, 4, r.modulus) &&
                  BindBlob(s, 5, r.publicExponent) && sqlite3_bind_int(s, 7, clear) == SQLITE_OK &&
                  sqlite3_bind_int(s, 8, static_cast<int>(r.provenance.origin)) == SQLITE_OK;
        ok = ok && (r.sealedPrivate.empty() ? sqlite3_bind_null(s, 6) == SQLITE_OK : BindBlob(s, 6, r.sealedPrivate));
        ok = ok && (r.provenance.kek ? BindBlob(s, 9, *r.provenance.kek) : sqlite3_bind_null(s, 9) == SQLITE_OK);
        return ok && sqlite3_step(s) == SQLITE_DONE;
      });
}

bool Store::DeleteRsa(std::uint16_t handle) {
  sealedChanged_ = true;
  return Run("DELETE FROM rsa_key WHERE handle = ?1", [&](sqlite3_stmt* s) {
    return sqlite3_bind_int(s, 1, handle) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE;
  });
}

bool Store::PutKek(const KekRecord& k) {
  sealedChanged_ = true;
  return Run("INSERT INTO kek(handle, sealed, origin) VALUES (?1, ?2, ?3)", [&](sqlite3_stmt* s) {
    return sqlite3_bind_int(s, 1, k.handle) == SQLITE_OK && BindBlob(s, 2, k.sealed) &&
           sqlite3_bind_int(s, 3, static_cast<int>(k.origin)) == SQLITE_OK &&
           sqlite3_step(s) == SQLITE_DONE;
  });
}

bool Store::DeleteKek(std::uint16_t handle) {
  sealedChanged_ = true;
  return Run("DELETE FROM kek WHERE handle = ?1", [&](sqlite3_stmt* s) {
    return sqlite3_bind_int(s, 1, handle) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE;
  });
}

bool Store::PutBasicKey(unsigned number, std::uint16_t handle) {
  return Run("INSERT OR REPLACE INTO basic_key(number, handle) VALUES (?1, ?2)", [&](sqlite3_stmt* s) {
    return sqlite3_bind_int(s, 1, static_cast<int>(number)) == SQLITE_OK &&
           sqlite3_bind_int(s, 2, handle) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE;
  });
}

bool Store::PutCertificate(unsigned slot, const CertificateRecord& c) {
  return Run("INSERT OR REPLACE INTO certificate(slot, pem, key_handle) VALUES (?1, ?2, ?3)", [&](sqlite3_stmt* s) {
    bool ok = sqlite3_bind_int(s, 1, static_cast<int>(slot)) == SQLITE_OK &&
              BindBlob(s, 2, ByteView(reinterpret_cast<const std::uint8_t*>(c.pem.data()), c.pem.size()));
    ok = ok && (c.keyHandle ? sqlite3_bind_int(s, 3, *c.keyHandle) : sqlite3_bind_null(s, 3)) == SQLITE_OK;
    return ok && sqlite3_step(s) == SQLITE_DONE;
  });
}

bool Store::SetPinTries(unsigned tries) {
  return Transaction([&] {
    return Run("UPDATE token SET pin_tries = ?1 WHERE id = 1", [&](sqlite3_stmt* s) {
      return sqlite3_bind_int(s, 1, static_cast<int>(tries)) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE &&
             sqlite3_changes(db_) == 1;
    });
  });
}

bool Store::SetSecureMemoryTries(unsigned tries) {
  return Transaction([&] {
    return Run("UPDATE token SET sm_tries = ?1 WHERE id = 1", [&](sqlite3_stmt* s) {
      return sqlite3_bind_int(s, 1, static_cast<int>(tries)) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE &&
             sqlite3_changes(db_) == 1;
    });
  });
}

}  // namespace sm::softtoken
