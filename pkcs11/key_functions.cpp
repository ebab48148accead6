// Key management: working keys and the token's RSA key pairs generated
// on the token.
#include "functions.h"

#include <cstring>
#include <string>

#include "global_state.h"

namespace p11 {

namespace {

// What a key-pair template may ask of the token's keys: 1024 bits, the
// exponent 65537; whether the half is a token object (`token`, false
// unless the template says: the standard's default), the label and ID to
// record. Usage attributes are the token's own and are not taken from the
// template.
void ReadKeyPairTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count, std::string& label, Bytes& id, bool& token) {
  Need(entries != nullptr || count == 0);
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = entries[i];
    const auto* value = static_cast<const std::uint8_t*>(a.pValue);
    Need(value != nullptr || a.ulValueLen == 0);
    switch (a.type) {
      case CKA_MODULUS_BITS: {
        CK_ULONG bits = 0;
        if (a.ulValueLen != sizeof bits) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        std::memcpy(&bits, value, sizeof bits);
        if (bits != 1024) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      }
      case CKA_PUBLIC_EXPONENT: {
        CK_ULONG skip = 0;
        while (skip < a.ulValueLen && value[skip] == 0) ++skip;
        if (Bytes(value + skip, value + a.ulValueLen) != Bytes{0x01, 0x00, 0x01}) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      }
      case CKA_TOKEN:
        if (a.ulValueLen != sizeof(CK_BBOOL) || value[0] > CK_TRUE) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        token = value[0] == CK_TRUE;
        break;
      case CKA_LABEL:
        if (a.ulValueLen > kRecordMaxLabel) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        label.assign(reinterpret_cast<const char*>(value), a.ulValueLen);
        break;
      case CKA_ID:
        if (a.ulValueLen > kRecordMaxId) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        id.assign(value, value + a.ulValueLen);
        break;
      default:
        break;
    }
  }
}

}  // namespace

CK_RV GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR entries, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR key) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    Need(mechanism != nullptr && key != nullptr && (entries != nullptr || count == 0));
    if (mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    // keySpec and key of each working-key family of the token.
    std::uint32_t keySpec = 0;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG valueLength = 0;
    switch (mechanism->mechanism) {
      case CKM_AES_KEY_GEN:
        keySpec = 0x100, keyType = CKK_AES, valueLength = 16;
        break;
      case CKM_DES2_KEY_GEN:
        keySpec = 0x01, keyType = CKK_DES2, valueLength = 16;
        break;
      case CKM_DES3_KEY_GEN:
        keySpec = 0x02, keyType = CKK_DES3, valueLength = 24;
        break;
      default:
        return CKR_MECHANISM_INVALID;
    }
    std::string label;
    Bytes id;
    CK_SESSION_HANDLE owner = session;
    for (CK_ULONG i = 0; i < count; ++i) {
      const CK_ATTRIBUTE& a = entries[i];
      const auto* value = static_cast<const std::uint8_t*>(a.pValue);
      Need(value != nullptr || a.ulValueLen == 0);
      if (a.type == CKA_VALUE_LEN) {
        CK_ULONG wanted = 0;
        if (a.ulValueLen != sizeof wanted) return CKR_ATTRIBUTE_VALUE_INVALID;
        std::memcpy(&wanted, value, sizeof wanted);
        if (wanted != valueLength) return CKR_ATTRIBUTE_VALUE_INVALID;
      } else if (a.type == CKA_TOKEN) {
        // Working keys end with a removal: a token object is the
        // application's, until C_Finalize.
        if (a.ulValueLen != sizeof(CK_BBOOL) || value[0] > CK_TRUE) return CKR_ATTRIBUTE_VALUE_INVALID;
        owner = value[0] == CK_TRUE ? kApplicationOwner : session;
      } else if (a.type == CKA_LABEL) {
        label.assign(reinterpret_cast<const char*>(value), a.ulValueLen);
      } else if (a.type == CKA_ID) {
        id.assign(value, value + a.ulValueLen);
      }
    }
    if (owner == kApplicationOwner && !s.sessions.Get(session).readWrite()) return CKR_SESSION_READ_ONLY;
    *key = s.slot.GenerateSecretKey(owner, keySpec, keyType, valueLength, label, id);
    return CKR_OK;
  });
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  return Run([&](State& s) {
    const Session& found = s.sessions.Get(session);
    Need(mechanism != nullptr && publicKey != nullptr && privateKey != nullptr);
    if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    if (mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    std::string label;
    Bytes id;
    bool publicToken = false, privateToken = false;
    ReadKeyPairTemplate(publicTemplate, publicCount, label, id, publicToken);
    // The private template's label and ID, where it has them, win.
    ReadKeyPairTemplate(privateTemplate, privateCount, label, id, privateToken);
    // Session objects may be made in any session, token objects only in a
    // read/write one.
    if ((publicToken || privateToken) && !found.readWrite()) return CKR_SESSION_READ_ONLY;
    s.slot.GenerateKeyPair(label, id, publicToken ? 0 : session, privateToken ? 0 : session, publicKey, privateKey);
    return CKR_OK;
  });
}

}  // namespace p11
