/*
 * Builds a new token in memory and then writes it to a fresh store in one transaction. The secrets
 * and the iteration count are checked before the store exists; after that, failures go through one
 * lambda that closes the store and deletes its files. A random master key ties the records
 * together: it is wrapped under the key derived from the PIN, and it seals the form key and the
 * private RSA payloads. The secure memory hangs on the password's key instead. The first RSA key
 * signs its own certificate and those of the other two.
 */
#include "token/provision.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>

#include "base/byte_order.h"
#include "token/blobs.h"
#include "token/store.h"
#include "token/token.h"

namespace sm::softtoken {
namespace {

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked; -1 appends
  // it.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// OpenSSL holds a common name to 64 characters and fails on a longer one. Provision's longest
// suffix, " key 1 " and eight hex digits, takes 15, which leaves 49 for the stem in
// ProvisionOptions::name.
bool SetName(X509_NAME* name, const std::string& cn) {
  return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("secmodule"),
                                    -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                    -1, -1, 0) == 1;
}

}  // namespace

std::string MakeCertificate(const RsaKey& subjectKey, const std::string& subjectName, const RsaKey& issuerKey,
                            const std::string& issuerName, long serial, bool ca) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // Version value 2 means X.509 v3, which extensions require. The lifetime is 20 years of 365
  // days, 630,720,000 seconds, which still fits a 32-bit long.
  if (!cert || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), subjectKey.get()) != 1 ||
      !SetName(X509_get_subject_name(cert.get()), subjectName) ||
      !SetName(X509_get_issuer_name(cert.get()), issuerName.empty() ? subjectName : issuerName)) {
    return {};
  }
  const bool extensions =
      ca ? AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
               AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
         : AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
               AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  // The signature covers all the fields set above, so nothing in the certificate may change after
  // this. X509_sign returns the signature's length, hence the test for <= 0 and not for 1.
  if (!extensions || X509_sign(cert.get(), issuerKey.get(), EVP_sha256()) <= 0) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return {};
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating NUL, so the text is copied out by
  // length before bio is freed on return.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string{};
}

bool Provision(const std::filesystem::path& dir, const ProvisionOptions& o, std::string& error) {
  MapKeyHeap();  // the basic keys are made here
  auto badSecret = [](const LockedBytes& s) { return s.size() < kMinPinLength || s.size() > kMaxPinLength; };
  if (badSecret(o.pin)) {
    error = "the user PIN must be 4 to 64 bytes long";
    return false;
  }
  if (badSecret(o.secureMemoryPassword)) {
    error = "the secure-memory password must be 4 to 64 bytes long";
    return false;
  }
  // With 50000 iterations a token is refused unless weakKdfForTests is set; 999 is refused either
  // way.
  const unsigned minimum = o.weakKdfForTests ? kMinTestKdfIterations : kMinKdfIterations;
  if (o.kdfIterations < minimum) {
    error = "--kdf-iterations must be at least " + std::to_string(minimum) +
            (o.weakKdfForTests ? std::string() : " (lower counts only for tests, with --weak-kdf-for-tests)");
    return false;
  }
  std::unique_ptr<Store> store = Store::Create(dir, error);
  if (!store) return false;
  // The store is closed before its files are removed. Callers build `why` first, so it may quote
  // the store's last error. Errors from remove are dropped, since a suffix that was never created
  // is no problem.
  auto fail = [&](const std::string& why) {
    error = why;
    store.reset();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(dir / (std::string(Store::kFileName) + suffix), ec);
    }
    return false;
  };

  TokenRecord t;
  std::uint8_t serial[4];
  LockedBytes master(32);
  t.pinSalt.assign(16, 0);
  t.smSalt.assign(16, 0);
  if (!RandomBytes(serial) || !RandomBytes(master.span()) || !RandomBytes(t.pinSalt) || !RandomBytes(t.smSalt)) {
    return fail("the random generator failed");
  }
  t.serial = LoadU32(serial);
  t.kdfIterations = o.kdfIterations;
  t.pinTries = kMaxTries;
  t.smTries = kMaxTries;
  // The basic keys below take 0x0100 to 0x0102, so the next free RSA handle is 0x0103.
  t.nextRsaHandle = 0x0103;
  t.nextKekHandle = 0x1000;
  // Opening the secure memory needs these same bytes as associated data; another label would make
  // the seal fail.
  static const Bytes kSecureAad = {'s', 'e', 'c', 'u', 'r', 'e', '-', 'm', 'e', 'm', 'o', 'r', 'y'};
  // Each secret has its own salt, so a PIN and a password that are equal still give different
  // wrapping keys. An empty verifier is taken below as a failed derivation.
  const PinSecrets pin = DerivePinSecrets(o.pin.view(), t.pinSalt, t.kdfIterations);
  const PinSecrets sm = DerivePinSecrets(o.secureMemoryPassword.view(), t.smSalt, t.kdfIterations);
  Bytes secureSealed;
  const LockedBytes zeroMemory(Bytes(kSecureMemorySize, 0));
  if (pin.verifier.empty() || sm.verifier.empty() ||
      !Seal(pin.wrapKey.view(), MasterKeyAad(), master.view(), t.masterWrapped) ||
      !Store::NewFormKey(master.view(), t) ||
      !Seal(sm.wrapKey.view(), kSecureAad, zeroMemory.view(), secureSealed)) {
    return fail("deriving the PIN and password keys failed");
  }
  t.pinVerifier = pin.verifier;
  t.smVerifier = sm.verifier;

  RsaKey keys[3] = {RsaKey::Generate(1024), RsaKey::Generate(1024), RsaKey::Generate(1024)};
  RsaRecord records[3];
  for (unsigned i = 0; i < 3; ++i) {
    const auto c = keys[i].valid() ? keys[i].Components() : std::nullopt;
    if (!c) return fail("generating the basic RSA keys failed");
    RsaRecord& r = records[i];
    // SealKey binds the handle, origin, bits, modulus and exponent into the seal, so a change to
    // one of them after it runs would leave a payload that no longer opens.
    r.handle = static_cast<std::uint16_t>(0x0100 + i);
    r.isPrivate = true;
    r.bits = keys[i].bits();
    r.modulus = c->n;
    r.publicExponent = c->e;
    r.provenance = KeyProvenance{KeyOrigin::kGenerated, std::nullopt};  // basic keys never leave
    const LockedBytes payload = PackPrivate(*c);
    if (payload.empty() || !Store::SealKey(master.view(), payload.view(), r)) {
      return fail("sealing the basic RSA keys failed");
    }
  }
  char serialText[16];
  // Eight digits and the NUL take 9 of the 16 bytes; a serial of 0x1A2B prints as 00001A2B.
  std::snprintf(serialText, sizeof serialText, "%08X", t.serial);
  const std::string caName = o.name + " CA " + serialText;
  std::string pems[3];
  // The empty issuer name makes this one self-signed. It gets certificate serial 1, the two below
  // 2 and 3.
  pems[0] = MakeCertificate(keys[0], caName, keys[0], "", 1, true);
  for (unsigned i = 1; i < 3; ++i) {
    pems[i] = MakeCertificate(keys[i], o.name + " key " + std::to_string(i) + " " + serialText, keys[0], caName,
                              static_cast<long>(i + 1), false);
  }
  for (const std::string& p : pems) {
    if (p.empty() || p.size() > 2044) return fail("making the certificate chain failed");
  }

  const bool ok = store->Transaction([&] {
    if (!store->PutToken(t)) return false;
    const Bytes erased(kNvBytes, 0xFF);
    // Writing the whole range touches the login-only parts too, so the master key has to be given.
    if (!store->PutNv(erased, 0, kNvBytes, master.view())) return false;
    if (!store->PutSecureMemory(secureSealed)) return false;
    for (unsigned i = 0; i < 3; ++i) {
      // The RSA row goes in first: basic_key and certificate both refer to its handle, and with
      // foreign keys enforced their inserts would fail without it.
      if (!store->PutRsa(records[i]) || !store->PutBasicKey(i, records[i].handle) ||
          !store->PutCertificate(i, CertificateRecord{pems[i], records[i].handle})) {
        return false;
      }
    }
    return true;
  });
  if (!ok) return fail("state file " + store->path().string() + ": " + store->lastError());
  return true;
}

}  // namespace sm::softtoken
