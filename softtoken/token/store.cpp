#include "token/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sm::softtoken {
namespace {

constexpr int kSchemaVersion = 1;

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
  next_kek_handle INTEGER NOT NULL);
CREATE TABLE nv_page(
  page INTEGER PRIMARY KEY CHECK (page >= 0 AND page < 40),
  data BLOB NOT NULL CHECK (length(data) = 512));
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

}  // namespace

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
      !store->Exec("PRAGMA foreign_keys=ON")) {
    error = "state file " + file.string() + ": " + store->lastError_;
    return nullptr;
  }
  // foreign_keys is silently ignored inside a transaction or by a build
  // without it: read it back.
  bool foreignKeys = false;
  store->Run("PRAGMA foreign_keys", [&](sqlite3_stmt* s) {
    if (sqlite3_step(s) == SQLITE_ROW) foreignKeys = sqlite3_column_int(s, 0) == 1;
    return true;
  });
  if (!foreignKeys) {
    error = "state file " + file.string() + ": SQLite refused to enforce foreign keys";
    return nullptr;
  }
  if (create) {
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
  }
  return store;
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
// The schema version stays, so that an older smtokend still opens the file.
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
  if (!Exec("BEGIN IMMEDIATE")) return false;
  if (!body()) {
    const std::string why = lastError_;
    Exec("ROLLBACK");
    lastError_ = why;
    return false;
  }
  if (!Exec("COMMIT")) {
    const std::string why = lastError_;
    Exec("ROLLBACK");
    lastError_ = why;
    return false;
  }
  return true;
}

bool Store::Load(StoreContents& out) {
  out = StoreContents{};
  out.nv.assign(kNvPages * kNvPageSize, 0xFF);
  bool ok = Run(
      "SELECT serial, kdf_iterations, pin_salt, pin_verifier, pin_tries, master_wrapped, sm_salt, sm_verifier, "
      "sm_tries, syscard, next_rsa_handle, next_kek_handle FROM token WHERE id = 1",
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
        return true;
      });
  ok = ok && Run("SELECT page, data FROM nv_page", [&](sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto page = static_cast<std::size_t>(sqlite3_column_int(s, 0));
      const Bytes data = Column(s, 1);
      if (page >= kNvPages || data.size() != kNvPageSize) return false;
      std::memcpy(out.nv.data() + page * kNvPageSize, data.data(), kNvPageSize);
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
  return Run(
      "INSERT OR REPLACE INTO token(id, schema_version, serial, kdf_iterations, pin_salt, pin_verifier, pin_tries, "
      "master_wrapped, sm_salt, sm_verifier, sm_tries, syscard, next_rsa_handle, next_kek_handle) "
      "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      [&](sqlite3_stmt* s) {
        return sqlite3_bind_int(s, 1, kSchemaVersion) == SQLITE_OK &&
               sqlite3_bind_int64(s, 2, t.serial) == SQLITE_OK &&
               sqlite3_bind_int64(s, 3, t.kdfIterations) == SQLITE_OK && BindBlob(s, 4, t.pinSalt) &&
               BindBlob(s, 5, t.pinVerifier) && sqlite3_bind_int(s, 6, static_cast<int>(t.pinTries)) == SQLITE_OK &&
               BindBlob(s, 7, t.masterWrapped) && BindBlob(s, 8, t.smSalt) && BindBlob(s, 9, t.smVerifier) &&
               sqlite3_bind_int(s, 10, static_cast<int>(t.smTries)) == SQLITE_OK && BindBlob(s, 11, t.syscard) &&
               sqlite3_bind_int(s, 12, t.nextRsaHandle) == SQLITE_OK &&
               sqlite3_bind_int(s, 13, t.nextKekHandle) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE;
      });
}

bool Store::PutNvPage(std::size_t page, ByteView data) {
  return Run("INSERT OR REPLACE INTO nv_page(page, data) VALUES (?1, ?2)", [&](sqlite3_stmt* s) {
    return sqlite3_bind_int(s, 1, static_cast<int>(page)) == SQLITE_OK && BindBlob(s, 2, data) &&
           sqlite3_step(s) == SQLITE_DONE;
  });
}

bool Store::PutSecureMemory(ByteView sealed) {
  return Run("INSERT OR REPLACE INTO secure_memory(id, sealed) VALUES (1, ?1)", [&](sqlite3_stmt* s) {
    return BindBlob(s, 1, sealed) && sqlite3_step(s) == SQLITE_DONE;
  });
}

bool Store::PutRsa(const RsaRecord& r) {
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
  return Run("DELETE FROM rsa_key WHERE handle = ?1", [&](sqlite3_stmt* s) {
    return sqlite3_bind_int(s, 1, handle) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE;
  });
}

bool Store::PutKek(const KekRecord& k) {
  return Run("INSERT INTO kek(handle, sealed, origin) VALUES (?1, ?2, ?3)", [&](sqlite3_stmt* s) {
    return sqlite3_bind_int(s, 1, k.handle) == SQLITE_OK && BindBlob(s, 2, k.sealed) &&
           sqlite3_bind_int(s, 3, static_cast<int>(k.origin)) == SQLITE_OK &&
           sqlite3_step(s) == SQLITE_DONE;
  });
}

bool Store::DeleteKek(std::uint16_t handle) {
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
