// The store's database: opening it (after the state file's checks), its
// schema and the column additions older stores get, and the transactions.
// The records are in store_records.cpp, the sealing in store_sealing.cpp.
#include "token/store.h"

#include <openssl/crypto.h>

#include <string>

#include "token/state_file.h"
#include "token/store_sqlite.h"

namespace sm::softtoken {
namespace {

using store_sqlite::Column;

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

}  // namespace

std::unique_ptr<Store> Store::Open(const std::filesystem::path& dir, std::string& error) {
  return OpenFile(dir, false, error);
}

std::unique_ptr<Store> Store::Create(const std::filesystem::path& dir, std::string& error) {
  return OpenFile(dir, true, error);
}

std::unique_ptr<Store> Store::OpenFile(const std::filesystem::path& dir, bool create, std::string& error) {
  std::filesystem::path file;
  if (!PrepareStateFile(dir, kFileName, create, file, error)) return nullptr;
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
    store->deviceKey_ = LockedBytes(32);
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
  if (ok) deviceKey_ = LockedBytes(key);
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

}  // namespace sm::softtoken
