/*
 * Reads the token's RSA key pairs and certificates with the SM_ calls and turns them into a list
 * of PKCS #11 objects whose attribute values are worked out in advance. Load gathers the basic
 * keys, the pairs named in the record and the certificates, links them by modulus, then numbers
 * the objects. Get, Search and the attribute methods work on that list alone and do not go to the
 * token. GenerateKeyPair makes a pair, adds it to the record and loads everything again, which
 * replaces the objects that earlier pointers from Get refer to.
 */
#include "object.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "secmodule/secmodule.h"

namespace p11 {

namespace {

constexpr std::uint32_t kBasicKeys = 3;
constexpr std::uint32_t kCertificateSlots = 3;
// SM_GetCert is not told the size of its buffer, so this must be at least what it may write.
constexpr std::size_t kCertificateBuffer = 2048;
constexpr std::uint16_t kEmptyCertificateSlot = 0x836A;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// A big-endian number without its leading zero bytes.
Bytes Trim(const std::uint8_t* data, std::size_t size) {
  // Input of zeros only gives an empty result, which BitLength counts as 0 bits.
  std::size_t skip = 0;
  while (skip < size && data[skip] == 0) ++skip;
  return Bytes(data + skip, data + size);
}

// Expects a number already trimmed: the bytes below the top one count 8 bits each, the top one
// only up to its highest set bit. For 01 00 01 that is 2 * 8 + 1 = 17.
CK_ULONG BitLength(const Bytes& number) {
  if (number.empty()) return 0;
  CK_ULONG bits = (number.size() - 1) * 8;
  for (unsigned top = number[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

Bytes Sha1(const Bytes& data) {
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(data.data(), data.size(), digest.data());
  return digest;
}

// Runs an OpenSSL i2d call twice, first with null to learn the length, then to write. The second
// call moves the pointer it is given past what it wrote, so it gets the copy `at`. A failed first
// call gives an empty value.
template <class F>
Bytes Der(F encode) {
  const int length = encode(nullptr);
  if (length <= 0) return {};
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* at = out.data();
  encode(&at);
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Bool(bool value) { return ValueBytes<CK_BBOOL>(value ? CK_TRUE : CK_FALSE); }

// One pair as Load collects it, from which both the public and the private object are made. The
// subject stays empty unless a certificate with the same modulus is found.
struct KeyPair {
  std::uint32_t keyHandle;     // the private key
  std::uint32_t publicHandle;  // the public key: the private key's own handle for the basic keys
  Bytes modulus;
  Bytes exponent;
  CK_ULONG bits;
  std::string label;
  Bytes id;
  Bytes subject;
};

struct Certificate {
  std::uint32_t slot;
  Bytes der, subject, issuer, serial, modulus;
};

// Gives nullopt for an empty slot and throws for any other failed status. What is kept is copied
// out as DER, since the parsed certificate is freed on return.
std::optional<Certificate> ReadCertificate(std::uint32_t module, std::uint32_t slot) {
  std::string text(kCertificateBuffer, '\0');
  const std::uint16_t status = SM_GetCert(module, slot, text.data());
  if (status == kEmptyCertificateSlot) return std::nullopt;
  if (status != SM_OK) Fail(CKR_DEVICE_ERROR);
  // The text is measured up to its first zero byte. The string keeps a terminator after its 2048
  // bytes, so the search ends even when the buffer is full.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(std::strlen(text.c_str()))));
  std::unique_ptr<X509, X509Free> x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A slot holding something other than a PEM certificate gives no object.
  if (!x509) return std::nullopt;
  Certificate cert;
  cert.slot = slot;
  cert.der = Der([&](unsigned char** out) { return i2d_X509(x509.get(), out); });
  cert.subject = Der([&](unsigned char** out) { return i2d_X509_NAME(X509_get_subject_name(x509.get()), out); });
  cert.issuer = Der([&](unsigned char** out) { return i2d_X509_NAME(X509_get_issuer_name(x509.get()), out); });
  cert.serial =
      Der([&](unsigned char** out) { return i2d_ASN1_INTEGER(X509_get0_serialNumber(x509.get()), out); });
  // The key is borrowed from the certificate and must not be freed here, while the number `n` is
  // allocated for the caller and must be. A key that is not RSA has no such parameter, and the
  // modulus stays empty. BN_bn2bin writes big-endian without leading zeros, the same form Trim
  // gives, so Load can compare the two moduli byte for byte.
  if (EVP_PKEY* key = X509_get0_pubkey(x509.get())) {
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
      std::unique_ptr<BIGNUM, BnFree> owned(n);
      cert.modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
      BN_bn2bin(n, cert.modulus.data());
    }
  }
  return cert;
}

// The key pair whose public half `publicHandle` names; nullopt when the
// token has no such key.
std::optional<KeyPair> ReadKeyPair(std::uint32_t module, std::uint32_t privateHandle, std::uint32_t publicHandle) {
  RsaPublicKeyBlob blob{};
  if (SM_ExportPublicKey(module, publicHandle, &blob) != SM_OK) return std::nullopt;
  KeyPair key;
  key.keyHandle = privateHandle;
  key.publicHandle = publicHandle;
  // The blob's fields have a fixed size, so shorter numbers carry leading zeros: an exponent held
  // as 00 01 00 01 becomes 01 00 01. The length of the trimmed modulus later becomes the object's
  // modulusBytes.
  key.modulus = Trim(blob.modulus, sizeof blob.modulus);
  key.exponent = Trim(blob.publicExponent, sizeof blob.publicExponent);
  key.bits = BitLength(key.modulus);
  // The ID that ties a key pair to its certificate: SHA-1 of the modulus.
  key.id = Sha1(key.modulus);
  return key;
}

std::optional<KeyPair> ReadBasicKey(std::uint32_t module, std::uint32_t basicKey) {
  std::uint32_t keyHandle = 0;
  if (SM_GetBasicKeyHandle(module, basicKey, &keyHandle) != SM_OK) return std::nullopt;
  std::optional<KeyPair> key = ReadKeyPair(module, keyHandle, keyHandle);
  // The token has just named this handle, so a public key that cannot be exported is an error
  // here, whereas Load passes over a recorded pair in the same position.
  if (!key) Fail(CKR_DEVICE_ERROR);
  key->label = "basic key " + std::to_string(basicKey);
  return key;
}

// Sets the attribute list rather than adding to it, so it must run before the caller appends the
// attributes of its own class.
void AddCommon(Object& object, CK_OBJECT_CLASS objectClass, bool isPrivate, const std::string& label,
               const Bytes& id) {
  object.objectClass = objectClass;
  object.isPrivate = isPrivate;
  object.attributes = {
      {CKA_CLASS, ValueBytes(objectClass)}, {CKA_TOKEN, Bool(true)},      {CKA_PRIVATE, Bool(isPrivate)},
      {CKA_MODIFIABLE, Bool(false)},        {CKA_COPYABLE, Bool(false)},  {CKA_DESTROYABLE, Bool(false)},
      {CKA_LABEL, Text(label)},             {CKA_ID, id},
  };
}

Object PrivateKeyObject(const KeyPair& key) {
  Object object;
  AddCommon(object, CKO_PRIVATE_KEY, true, key.label, key.id);
  object.keyHandle = key.keyHandle;
  object.modulusBytes = key.modulus.size();
  object.modulusBits = key.bits;
  const CK_MECHANISM_TYPE generated = CKM_RSA_PKCS_KEY_PAIR_GEN;
  // An attribute with an empty value is still present and reads as length 0. One marked sensitive
  // has no value here either, but GetAttributes reports it as sensitive instead of unknown, and
  // Matches refuses it.
  std::vector<Attribute> more = {
      {CKA_KEY_TYPE, ValueBytes<CK_KEY_TYPE>(CKK_RSA)},
      {CKA_SUBJECT, key.subject},
      {CKA_START_DATE, {}},
      {CKA_END_DATE, {}},
      {CKA_DERIVE, Bool(false)},
      {CKA_LOCAL, Bool(true)},
      {CKA_KEY_GEN_MECHANISM, ValueBytes(generated)},
      {CKA_SENSITIVE, Bool(true)},
      {CKA_DECRYPT, Bool(true)},
      {CKA_SIGN, Bool(true)},
      {CKA_SIGN_RECOVER, Bool(false)},
      {CKA_UNWRAP, Bool(false)},
      {CKA_EXTRACTABLE, Bool(false)},
      {CKA_ALWAYS_SENSITIVE, Bool(true)},
      {CKA_NEVER_EXTRACTABLE, Bool(true)},
      {CKA_WRAP_WITH_TRUSTED, Bool(false)},
      {CKA_ALWAYS_AUTHENTICATE, Bool(false)},
      {CKA_MODULUS, key.modulus},
      {CKA_PUBLIC_EXPONENT, key.exponent},
      {CKA_MODULUS_BITS, ValueBytes(key.bits)},
      // The private components exist on the token and never leave it.
      {CKA_PRIVATE_EXPONENT, {}, true},
      {CKA_PRIME_1, {}, true},
      {CKA_PRIME_2, {}, true},
      {CKA_EXPONENT_1, {}, true},
      {CKA_EXPONENT_2, {}, true},
      {CKA_COEFFICIENT, {}, true},
  };
  object.attributes.insert(object.attributes.end(), more.begin(), more.end());
  return object;
}

Object PublicKeyObject(const KeyPair& key) {
  Object object;
  AddCommon(object, CKO_PUBLIC_KEY, false, key.label, key.id);
  // For a basic key this is the same handle as the private object's, so a handle alone does not
  // tell the two halves apart; the object class is needed too.
  object.keyHandle = key.publicHandle;
  object.modulusBytes = key.modulus.size();
  object.modulusBits = key.bits;
  const CK_MECHANISM_TYPE generated = CKM_RSA_PKCS_KEY_PAIR_GEN;
  std::vector<Attribute> more = {
      {CKA_KEY_TYPE, ValueBytes<CK_KEY_TYPE>(CKK_RSA)},
      {CKA_SUBJECT, key.subject},
      {CKA_START_DATE, {}},
      {CKA_END_DATE, {}},
      {CKA_DERIVE, Bool(false)},
      {CKA_LOCAL, Bool(true)},
      {CKA_KEY_GEN_MECHANISM, ValueBytes(generated)},
      {CKA_ENCRYPT, Bool(true)},
      {CKA_VERIFY, Bool(true)},
      {CKA_VERIFY_RECOVER, Bool(false)},
      {CKA_WRAP, Bool(false)},
      {CKA_TRUSTED, Bool(false)},
      {CKA_MODULUS, key.modulus},
      {CKA_PUBLIC_EXPONENT, key.exponent},
      {CKA_MODULUS_BITS, ValueBytes(key.bits)},
  };
  object.attributes.insert(object.attributes.end(), more.begin(), more.end());
  return object;
}

Object CertificateObject(const Certificate& cert, const std::string& label, const Bytes& id) {
  Object object;
  AddCommon(object, CKO_CERTIFICATE, false, label, id);
  // The check value of a certificate is the first three bytes of the SHA-1 of its DER encoding.
  const Bytes digest = Sha1(cert.der);
  std::vector<Attribute> more = {
      {CKA_CERTIFICATE_TYPE, ValueBytes<CK_CERTIFICATE_TYPE>(CKC_X_509)},
      {CKA_TRUSTED, Bool(false)},
      {CKA_CERTIFICATE_CATEGORY, ValueBytes<CK_ULONG>(0)},
      {CKA_CHECK_VALUE, Bytes(digest.begin(), digest.begin() + 3)},
      {CKA_START_DATE, {}},
      {CKA_END_DATE, {}},
      {CKA_SUBJECT, cert.subject},
      {CKA_ISSUER, cert.issuer},
      {CKA_SERIAL_NUMBER, cert.serial},
      {CKA_VALUE, cert.der},
      {CKA_URL, {}},
      {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {}},
      {CKA_HASH_OF_ISSUER_PUBLIC_KEY, {}},
      {CKA_JAVA_MIDP_SECURITY_DOMAIN, ValueBytes<CK_ULONG>(0)},
  };
  object.attributes.insert(object.attributes.end(), more.begin(), more.end());
  return object;
}

}  // namespace

// The pointer refers into `attributes` and holds only until that list is changed.
const Attribute* Object::Find(CK_ATTRIBUTE_TYPE type) const {
  for (const Attribute& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

// An attribute that is absent, sensitive or not one CK_BBOOL long counts as false, so the caller
// cannot tell these cases from a stored false.
bool Object::Flag(CK_ATTRIBUTE_TYPE type) const {
  const Attribute* a = Find(type);
  return a != nullptr && !a->sensitive && a->value.size() == sizeof(CK_BBOOL) && a->value[0] == CK_TRUE;
}

// An empty template matches every object. Sizes are compared first, so memcmp stays within both
// values, and a zero-length entry matches an empty attribute without its pointer being looked at.
// A sensitive attribute is a mismatch whatever value is offered, so a search tells nothing about
// it.
bool Object::Matches(const CK_ATTRIBUTE* entries, CK_ULONG count) const {
  for (CK_ULONG i = 0; i < count; ++i) {
    const Attribute* a = Find(entries[i].type);
    if (a == nullptr || a->sensitive || a->value.size() != entries[i].ulValueLen) return false;
    if (entries[i].ulValueLen != 0 &&
        (entries[i].pValue == nullptr || std::memcmp(a->value.data(), entries[i].pValue, a->value.size()) != 0)) {
      return false;
    }
  }
  return true;
}

// An entry that fails does not stop the others from being filled in; the last failure is the one
// returned. Asked on a 1024-bit private key for CKA_MODULUS with a null pointer and for
// CKA_PRIME_1, it sets the first length to 128, the second to CK_UNAVAILABLE_INFORMATION, and
// returns CKR_ATTRIBUTE_SENSITIVE.
CK_RV Object::GetAttributes(CK_ATTRIBUTE* entries, CK_ULONG count) const {
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& entry = entries[i];
    const Attribute* a = Find(entry.type);
    if (a == nullptr) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (a->sensitive) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else if (entry.pValue == nullptr) {
      entry.ulValueLen = a->value.size();
    } else if (entry.ulValueLen >= a->value.size()) {
      if (!a->value.empty()) std::memcpy(entry.pValue, a->value.data(), a->value.size());
      entry.ulValueLen = a->value.size();
    } else {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    }
  }
  return rv;
}

// Builds the new list in locals and puts it in place at the end, so an exception on the way leaves
// the old objects as they were, though `record_` may have been read anew by then.
void ObjectStore::Load(std::uint32_t module) {
  std::vector<KeyPair> keys;
  for (std::uint32_t basicKey = 0; basicKey < kBasicKeys; ++basicKey) {
    if (auto key = ReadBasicKey(module, basicKey)) keys.push_back(std::move(*key));
  }
  record_.Read(module);
  for (const RecordEntry& entry : record_.entries()) {
    // A recorded pair whose keys the token no longer has gives no object.
    std::optional<KeyPair> key = ReadKeyPair(module, entry.privateHandle, entry.publicHandle);
    if (!key) continue;
    if (!entry.id.empty()) key->id = entry.id;
    key->label = entry.label;
    keys.push_back(std::move(*key));
  }
  std::vector<Certificate> certs;
  for (std::uint32_t slot = 0; slot < kCertificateSlots; ++slot) {
    if (auto cert = ReadCertificate(module, slot)) certs.push_back(std::move(*cert));
  }
  std::vector<Object> objects;
  for (const Certificate& cert : certs) {
    std::string label = "certificate " + std::to_string(cert.slot);
    Bytes id = Sha1(cert.modulus);
    // This must come before the key objects are made below, as they copy the subject it sets. The
    // loop goes on after a match, so every pair with this modulus gets the subject and the last
    // one gives the label. The check for an empty modulus keeps certificates without an RSA key
    // from matching.
    for (KeyPair& key : keys) {
      if (!cert.modulus.empty() && key.modulus == cert.modulus) {
        label = key.label;
        key.subject = cert.subject;
      }
    }
    objects.push_back(CertificateObject(cert, label, id));
  }
  for (const KeyPair& key : keys) {
    objects.push_back(PublicKeyObject(key));
    objects.push_back(PrivateKeyObject(key));
  }
  // Handles start at 1 because 0 is CK_INVALID_HANDLE, and follow the order of the list. With one
  // certificate and two pairs, the certificate is 1, the first pair 2 (public) and 3 (private),
  // the second 4 and 5.
  CK_OBJECT_HANDLE next = 1;
  for (Object& object : objects) object.handle = next++;
  objects_ = std::move(objects);
  loaded_ = true;
}

std::uint16_t ObjectStore::GenerateKeyPair(std::uint32_t module, const std::string& label, const Bytes& id,
                                           CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  // The record must have been read before it is extended: the entries written below are those held
  // in memory plus the new one, and without the read the pairs recorded earlier would be missing
  // from them.
  if (!loaded_) Load(module);
  std::uint32_t publicHandle = 0, privateHandle = 0;
  std::uint16_t status = SM_GenerateKeyPair(module, &publicHandle, &privateHandle);
  if (status != SM_OK) return status;
  RecordEntry entry;
  // The record takes 16 bits of each handle, while the search at the end compares with the full
  // value, so a handle has to fit in 16 bits to be found again.
  entry.privateHandle = static_cast<std::uint16_t>(privateHandle);
  entry.publicHandle = static_cast<std::uint16_t>(publicHandle);
  entry.id = id;
  entry.label = label;
  if (entry.label.empty()) {
    char name[16];
    // Four hexadecimal digits, so handle 0x1A gives "key 001A"; with the mask the name fits the
    // buffer.
    std::snprintf(name, sizeof name, "key %04X", privateHandle & 0xFFFF);
    entry.label = name;
  }
  if (entry.id.empty()) {
    std::optional<KeyPair> key = ReadKeyPair(module, privateHandle, publicHandle);
    if (key) entry.id = key->id;
  }
  std::vector<RecordEntry> entries = record_.entries();
  entries.push_back(entry);
  status = record_.Write(module, entries);
  // Load finds generated pairs only through the record, so a pair that could not be recorded would
  // take up room on the token without ever becoming an object. It is destroyed, and the caller
  // gets the status of the failed write, not of the clean-up.
  if (status != SM_OK) {
    SM_DestroyPublicKey(module, publicHandle);
    SM_DestroyPrivateKey(module, privateHandle);
    return status;
  }
  Load(module);
  for (const Object& object : objects_) {
    if (object.objectClass == CKO_PUBLIC_KEY && object.keyHandle == publicHandle) *publicKey = object.handle;
    if (object.objectClass == CKO_PRIVATE_KEY && object.keyHandle == privateHandle) *privateKey = object.handle;
  }
  return SM_OK;
}

// A private object asked for without a login looks the same as a handle that does not exist. The
// pointer holds until the next Load replaces the list.
const Object* ObjectStore::Get(CK_OBJECT_HANDLE handle, bool loggedIn) const {
  for (const Object& object : objects_) {
    if (object.handle == handle) return (object.isPrivate && !loggedIn) ? nullptr : &object;
  }
  return nullptr;
}

// Private objects are left out without an error when nobody is logged in. Handles come in list
// order, certificates before keys.
std::vector<CK_OBJECT_HANDLE> ObjectStore::Search(const CK_ATTRIBUTE* entries, CK_ULONG count, bool loggedIn) const {
  std::vector<CK_OBJECT_HANDLE> found;
  for (const Object& object : objects_) {
    if (object.isPrivate && !loggedIn) continue;
    if (object.Matches(entries, count)) found.push_back(object.handle);
  }
  return found;
}

}  // namespace p11
