// The store's records: reading them all at start-up and the statements that
// write them. The rows of sealed material take what store_sealing.cpp seals.
#include "token/store.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "token/store_sqlite.h"

namespace sm::softtoken {

using store_sqlite::BindBlob;
using store_sqlite::Column;

// Moves records between the SQLite tables and structs. Sealed bytes pass through still sealed,
// except the public non-volatile parts, which a load opens with the device key. A load resets the
// caller's struct first and stops at the first step that fails, so after false it can be partly
// filled. The RSA and KEK readers also serve the re-sealing code, which opens the records, seals
// them again and writes them back by handle. Apart from the two try counters, the writers open no
// transaction themselves, so a caller whose writes belong together has to group them, as ChangePin
// does.
bool Store::Load(StoreContents& out) {
  out = StoreContents{};
  out.nv = LockedBytes(kNvBytes);
  // A part without a row keeps 0xFF, so the fill has to come before OpenPublicNv writes the opened
  // bytes over it. Login-only bytes stay 0xFF until OpenPrivateNv fills them, the same value
  // ForgetPrivateNv puts back.
  std::memset(out.nv.data(), 0xFF, out.nv.size());
  // The select does not fetch device_key, so deviceKey_ has to be set before the load: opening the
  // public parts needs it.
  bool ok = Run(
      "SELECT serial, kdf_iterations, pin_salt, pin_verifier, pin_tries, master_wrapped, sm_salt, sm_verifier, "
      "sm_tries, syscard, next_rsa_handle, next_kek_handle, form_key_sealed FROM token WHERE id = 1",
      [&](sqlite3_stmt* s) {
        // The token row must exist; without it the whole load fails.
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
  ok = ok && OpenPublicNv(out.nv.span());
  // Unlike the token row, this one may be absent: SQLITE_DONE on the first step leaves
  // secureMemorySealed empty and still counts as success.
  ok = ok && Run("SELECT sealed FROM secure_memory WHERE id = 1", [&](sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) out.secureMemorySealed = Column(s, 0);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  });
  // A damaged key row does not fail the load. It arrives with its damaged flag set, and OpenKey
  // refuses it later.
  ok = ok && ReadRsaRecords(out.rsaKeys) && ReadKekRecords(out.keks);
  ok = ok && Run("SELECT number, handle FROM basic_key", [&](sqlite3_stmt* s) {
    int rc;
    // Any code but SQLITE_ROW ends the loop, and only SQLITE_DONE is success, so an error halfway
    // fails the load instead of passing for a shorter list.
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
      // The NULL test keeps "no key" apart from handle 0, since SQLite reads a NULL as the integer
      // 0.
      if (sqlite3_column_type(s, 2) != SQLITE_NULL) c.keyHandle = static_cast<std::uint16_t>(sqlite3_column_int(s, 2));
      out.certificates[static_cast<unsigned>(sqlite3_column_int(s, 0))] = std::move(c);
    }
    return rc == SQLITE_DONE;
  });
  return ok;
}

// OR REPLACE rewrites the whole row, so the schema version and device key, which TokenRecord does
// not supply, are bound again here. Both try counters are written from t as well: a record read
// before the last SetPinTries would put the old count back.
bool Store::PutToken(const TokenRecord& t) {
  // Set before the statement runs, so it stays set even when the write fails. The writers of basic
  // keys, certificates and try counters leave it alone.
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

// A page can have two rows, one for its public and one for its private bytes, told apart by the
// private column.
bool Store::PutNvRow(std::size_t page, bool privatePart, int sealedBy, ByteView sealed) {
  sealedChanged_ = true;
  // An existing part is updated in place (not deleted and inserted again,
  // as OR REPLACE would): the row and its key's index entry stay where they
  // are, so a commit dirties only the pages that hold the new bytes.
  return Run("INSERT INTO nv_part(page, private, sealed_by, sealed) VALUES (?1, ?2, ?3, ?4) "
             "ON CONFLICT(page, private) DO UPDATE SET sealed_by = excluded.sealed_by, sealed = excluded.sealed",
             [&](sqlite3_stmt* s) {
               return sqlite3_bind_int(s, 1, static_cast<int>(page)) == SQLITE_OK &&
                      sqlite3_bind_int(s, 2, privatePart ? 1 : 0) == SQLITE_OK &&
                      sqlite3_bind_int(s, 3, sealedBy) == SQLITE_OK && BindBlob(s, 4, sealed) &&
                      sqlite3_step(s) == SQLITE_DONE;
             });
}

// Passes each matching row to the callback, whose false ends the read and fails it. No rows at all
// is success, so a true from OpenPrivateParts does not by itself prove that the master key was
// right. The callback should use the bytes only during its call.
bool Store::ForEachNvPart(bool privatePart, const std::function<bool(std::size_t, ByteView)>& part) {
  return Run(privatePart ? "SELECT page, sealed FROM nv_part WHERE private = 1"
                         : "SELECT page, sealed FROM nv_part WHERE private = 0",
             [&](sqlite3_stmt* s) {
               int rc;
               while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                 // A negative page number turns into a huge size_t, which the callers' check
                 // against kNvPages rejects.
                 if (!part(static_cast<std::size_t>(sqlite3_column_int(s, 0)), Column(s, 1))) return false;
               }
               return rc == SQLITE_DONE;
             });
}

// Appends to out without clearing it, in no set order. Rows that contradict themselves are kept
// and flagged, so one bad row does not hide the other keys.
bool Store::ReadRsaRecords(std::vector<RsaRecord>& out) {
  return Run(
      "SELECT handle, is_private, bits, modulus, public_exponent, sealed_private, extractable, origin, origin_kek "
      "FROM rsa_key",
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
          // extractable is what an older smtokend wrote for a key that came
          // in clear, and its origin column was added from it; every smtokend
          // since writes both. So the two agree in every store a token wrote,
          // a wrapped key names a whole KEK id and no other key names one.
          const bool extractable = sqlite3_column_int(s, 6) != 0;
          const int origin = sqlite3_column_int(s, 7);
          // The type is read before Column fetches the value, because SQLite leaves it undefined
          // after a conversion.
          const bool hasKekId = sqlite3_column_type(s, 8) != SQLITE_NULL;
          const Bytes kekId = Column(s, 8);
          KekId id{};
          const bool wrapped = origin == static_cast<int>(KeyOrigin::kWrapped);
          // For example, a kWrapped row with a NULL origin_kek gives hasKekId false but wrapped
          // true, so it is damaged. A kClear row with extractable 1 and a NULL origin_kek passes.
          r.damaged = origin < 0 || origin > 3 || extractable != (origin == static_cast<int>(KeyOrigin::kClear)) ||
                      hasKekId != wrapped || (wrapped && kekId.size() != id.size());
          // The cast to KeyOrigin waits for the range check. The provenance is part of the
          // associated data of the current seal, so a wrong value here would keep such a seal from
          // opening.
          if (!r.damaged) {
            r.provenance.origin = static_cast<KeyOrigin>(origin);
            if (wrapped) {
              // The size check above guarantees that the copy fills id exactly.
              std::copy(kekId.begin(), kekId.end(), id.begin());
              r.provenance.kek = id;
            }
          }
          out.push_back(std::move(r));
        }
        return rc == SQLITE_DONE;
      });
}

// Appends like ReadRsaRecords. Only two origins are valid for a KEK; any other flags the row and
// leaves k.origin unset from it.
bool Store::ReadKekRecords(std::vector<KekRecord>& out) {
  return Run("SELECT handle, sealed, origin FROM kek", [&](sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      KekRecord k;
      k.handle = static_cast<std::uint16_t>(sqlite3_column_int(s, 0));
      k.sealed = Column(s, 1);
      const int origin = sqlite3_column_int(s, 2);
      k.damaged = origin != static_cast<int>(KekOrigin::kClear) && origin != static_cast<int>(KekOrigin::kWrapped);
      if (!k.damaged) k.origin = static_cast<KekOrigin>(origin);
      out.push_back(std::move(k));
    }
    return rc == SQLITE_DONE;
  });
}

// Changes only the sealed bytes. The columns that the associated data covers stay as they are, so
// the new seal must have been made from the same row's values.
bool Store::ReplaceSealed(SealedTable table, std::uint16_t id, ByteView sealed) {
  sealedChanged_ = true;
  return Run(table == SealedTable::kRsa ? "UPDATE rsa_key SET sealed_private = ?1 WHERE handle = ?2"
                                        : "UPDATE kek SET sealed = ?1 WHERE handle = ?2",
             [&](sqlite3_stmt* s) {
               // An UPDATE that matches no row also ends in SQLITE_DONE. The count of changed rows
               // turns a missing handle into a failure, which stops ResealKeys.
               return BindBlob(s, 1, sealed) && sqlite3_bind_int(s, 2, id) == SQLITE_OK &&
                      sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
             });
}

bool Store::PutSecureMemory(ByteView sealed) {
  sealedChanged_ = true;
  return Run("INSERT OR REPLACE INTO secure_memory(id, sealed) VALUES (1, ?1)", [&](sqlite3_stmt* s) {
    return BindBlob(s, 1, sealed) && sqlite3_step(s) == SQLITE_DONE;
  });
}

// A plain INSERT, so it never replaces a row. The current seal covers handle, provenance, bits,
// modulus and exponent; changing one of them between SealKey and this call leaves a key that no
// longer opens.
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
        // An empty sealedPrivate marks a public key, which ResealKeys and UpgradeSeals skip.
        ok = ok && (r.sealedPrivate.empty() ? sqlite3_bind_null(s, 6) == SQLITE_OK : BindBlob(s, 6, r.sealedPrivate));
        // ReadRsaRecords accepts a KEK id only with origin kWrapped, and requires one there; a
        // record that breaks this is written but comes back damaged.
        ok = ok && (r.provenance.kek ? BindBlob(s, 9, *r.provenance.kek) : sqlite3_bind_null(s, 9) == SQLITE_OK);
        return ok && sqlite3_step(s) == SQLITE_DONE;
      });
}

// Deleting a handle that has no row still returns true, as the changed rows are not counted.
bool Store::DeleteRsa(std::uint16_t handle) {
  sealedChanged_ = true;
  return Run("DELETE FROM rsa_key WHERE handle = ?1", [&](sqlite3_stmt* s) {
    return sqlite3_bind_int(s, 1, handle) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE;
  });
}

// The handle and origin must be the ones SealKey saw, since both are in the current seal's
// associated data.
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

// A number holds one handle; writing it again replaces the old one.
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
    // The parentheses make the comparison cover both binds. Without them it would apply to the
    // NULL bind alone, and a successful integer bind, whose code is 0, would count as false.
    ok = ok && (c.keyHandle ? sqlite3_bind_int(s, 3, *c.keyHandle) : sqlite3_bind_null(s, 3)) == SQLITE_OK;
    return ok && sqlite3_step(s) == SQLITE_DONE;
  });
}

// Runs in its own transaction and touches one column, leaving the rest of the token row alone. It
// fails if there is no token row to update.
bool Store::SetPinTries(unsigned tries) {
  return Transaction([&] {
    return Run("UPDATE token SET pin_tries = ?1 WHERE id = 1", [&](sqlite3_stmt* s) {
      return sqlite3_bind_int(s, 1, static_cast<int>(tries)) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE &&
             sqlite3_changes(db_) == 1;
    });
  });
}

// Works like SetPinTries, on the separate counter for the secure memory.
bool Store::SetSecureMemoryTries(unsigned tries) {
  return Transaction([&] {
    return Run("UPDATE token SET sm_tries = ?1 WHERE id = 1", [&](sqlite3_stmt* s) {
      return sqlite3_bind_int(s, 1, static_cast<int>(tries)) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE &&
             sqlite3_changes(db_) == 1;
    });
  });
}

}  // namespace sm::softtoken
