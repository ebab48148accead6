// The token's objects as PKCS#11 sees them: the three certificates, the
// RSA key pairs of the basic keys and those the module generated, read from
// the token once it is present, and the working keys the application made;
// with their attributes, C_GetAttributeValue's and C_SetAttributeValue's
// rules and template matching.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "object_record.h"
#include "p11.h"

namespace p11 {

struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
  bool sensitive = false;  // exists but is never revealed
};

// The owner of the working keys the application asked for as token objects
// (CKA_TOKEN true): every session sees them, and they end with C_Finalize,
// C_DestroyObject or a removal. The token cannot list its working keys, so
// other processes do not see them.
inline constexpr CK_SESSION_HANDLE kApplicationOwner = ~CK_SESSION_HANDLE{0};

struct Object {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  bool isPrivate = false;        // visible only while the user is logged in
  bool destroyable = false;      // a key the module generated
  bool recorded = false;         // a half of a key pair in the record
  CK_SESSION_HANDLE owner = 0;   // session objects: their session; working keys made as token objects: kApplicationOwner
  std::uint32_t keyHandle = 0;   // the token's RSA key handle (keys only)
  std::size_t modulusBytes = 0;  // RSA keys: the length of a signature block
  std::size_t modulusBits = 0;
  std::vector<Attribute> attributes;

  const Attribute* Find(CK_ATTRIBUTE_TYPE type) const;
  // CK_TRUE when the boolean attribute `type` is present and true.
  bool Flag(CK_ATTRIBUTE_TYPE type) const;
  // Every template entry equal, byte for byte, to the object's value.
  bool Matches(const CK_ATTRIBUTE* entries, CK_ULONG count) const;
  // C_GetAttributeValue for this object: fills `entries` as the standard
  // orders and returns CKR_OK or the first applicable error (sensitive,
  // type invalid, buffer too small), having processed every entry.
  CK_RV GetAttributes(CK_ATTRIBUTE* entries, CK_ULONG count) const;
  // Sets the attribute `type`, which the object has, to `value`.
  void Set(CK_ATTRIBUTE_TYPE type, const Bytes& value);
};

class ObjectStore {
 public:
  // Reads the certificates and basic keys of the token behind `module`.
  // Slots the token leaves empty give no object. Throws Error with the
  // mapped status when the token cannot be read.
  void Load(std::uint32_t module);
  void Clear() {
    objects_.clear();
    sessionHalves_.clear();
    loaded_ = false;
  }
  bool loaded() const { return loaded_; }

  // Lets the token make an RSA key pair, records it with `label` and `id`
  // (the SHA-1 of the modulus when empty) and reloads the objects; the
  // handles of the new public and private key objects. A half whose owner
  // is a session (not 0) is a session object of it: it is recorded with
  // this process as its maker, so that it can be destroyed when the
  // process ends without ending it. Returns the library's or the token's
  // status; a record without room gives SM_E_LENGTH. A pair that cannot be
  // recorded is destroyed again.
  std::uint16_t GenerateKeyPair(std::uint32_t module, const std::string& label, const Bytes& id,
                                CK_SESSION_HANDLE publicOwner, CK_SESSION_HANDLE privateOwner,
                                CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
  // Destroys the halves of key pairs that are session objects of `owner`
  // (of every session when 0) on the token and in the record. Those the
  // token refuses (after a logout) are left to ReclaimOrphans.
  void CloseSessionPairs(std::uint32_t module, CK_SESSION_HANDLE owner);
  // Destroys the session objects among the recorded pairs that no session
  // owns any more: those of processes that ended (Check, process_identity.h)
  // and those of this process whose session ended without them (a removal,
  // a logout before the session closed). Needs the user's login.
  void ReclaimOrphans(std::uint32_t module);

  // A working key of the token as a session object of `owner` (a token
  // object for kApplicationOwner): a secret key of `keyType` and
  // `valueLength` bytes, sensitive, never extractable.
  CK_OBJECT_HANDLE AddSecretKey(CK_SESSION_HANDLE owner, std::uint32_t keyHandle, CK_KEY_TYPE keyType,
                                CK_ULONG valueLength, const std::string& label, const Bytes& id);
  // Forgets the working keys of `owner` (every session's when 0, those of
  // the application for kApplicationOwner) and returns the token's handles
  // of their keys.
  std::vector<std::uint32_t> RemoveSessionObjects(CK_SESSION_HANDLE owner);

  // C_DestroyObject: removes the generated key behind `handle` from the
  // token and from the record. CKR_OBJECT_HANDLE_INVALID for an object not
  // visible, CKR_SESSION_READ_ONLY for a token object without `readWrite`,
  // CKR_ACTION_PROHIBITED for the certificates and basic keys; otherwise
  // the library's or the token's status.
  std::uint16_t Destroy(std::uint32_t module, CK_OBJECT_HANDLE handle, bool loggedIn, bool readWrite);

  // C_SetAttributeValue: every entry checked against the standard's rules
  // for changing an attribute of an object of its class first (nothing
  // changes unless all may), then set, in the record for a recorded pair.
  // Throws the CK_RV of a refusal; otherwise the library's or the token's
  // status, SM_E_LENGTH for a record without room.
  std::uint16_t SetAttributes(std::uint32_t module, CK_OBJECT_HANDLE handle, bool loggedIn, bool readWrite,
                              const CK_ATTRIBUTE* entries, CK_ULONG count);

  // The object `handle` when it exists and is visible (`loggedIn` or public).
  const Object* Get(CK_OBJECT_HANDLE handle, bool loggedIn) const;
  // Handles of the visible objects that match the template, in handle order.
  std::vector<CK_OBJECT_HANDLE> Search(const CK_ATTRIBUTE* entries, CK_ULONG count, bool loggedIn) const;

 private:
  // A half of a recorded pair: whether the private one, and its key handle.
  struct Half {
    bool isPrivate;
    std::uint16_t keyHandle;
  };
  // Destroys `halves` on the token, writes the record without them and
  // reloads. A half the token no longer has counts as destroyed.
  std::uint16_t DestroyHalves(std::uint32_t module, const std::vector<Half>& halves);
  // Reads the record anew, lets `change` change its entries (false: no
  // change), writes them and reloads.
  template <class Change>
  std::uint16_t UpdateRecord(std::uint32_t module, Change change);

  std::vector<Object> objects_;
  ObjectRecord record_;
  // The halves of recorded pairs that are session objects of this process,
  // by object handle: the session that owns each.
  std::map<CK_OBJECT_HANDLE, CK_SESSION_HANDLE> sessionHalves_;
  bool loaded_ = false;
};

}  // namespace p11
