/* pkcs11_sign: the same kind of work through the PKCS#11 module.
 *
 *   pkcs11_sign MODULE PIN_FILE
 *
 * Loads the module (libsecmodule-pkcs11.so) by path as any PKCS#11
 * application does, takes its function list from C_GetFunctionList, logs in
 * to the token's slot with the PIN from PIN_FILE, signs a message with
 * SHA256-RSA-PKCS using the first private RSA key the token shows, and
 * verifies the signature with the public key of the same CKA_ID, first
 * unchanged (CKR_OK), then with the message changed
 * (CKR_SIGNATURE_INVALID). */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

#include "example_pin.h"

static CK_FUNCTION_LIST_PTR p11;

/* Prints a failed call and returns 1. */
static int Failed(const char* call, CK_RV rv) {
  fprintf(stderr, "%s failed: CKR 0x%08lX\n", call, (unsigned long)rv);
  return 1;
}

/* The first object of `objectClass` (with CKA_ID `id` when it is not
 * NULL), or CK_INVALID_HANDLE. */
static CK_OBJECT_HANDLE FindKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, CK_BYTE* id,
                                CK_ULONG idLength) {
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_ATTRIBUTE match[3];
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_ULONG found = 0;
  CK_ULONG count = 2;
  match[0].type = CKA_CLASS;
  match[0].pValue = &objectClass;
  match[0].ulValueLen = sizeof objectClass;
  match[1].type = CKA_KEY_TYPE;
  match[1].pValue = &keyType;
  match[1].ulValueLen = sizeof keyType;
  if (id != NULL) {
    match[2].type = CKA_ID;
    match[2].pValue = id;
    match[2].ulValueLen = idLength;
    count = 3;
  }
  if (p11->C_FindObjectsInit(session, match, count) != CKR_OK) return CK_INVALID_HANDLE;
  if (p11->C_FindObjects(session, &object, 1, &found) != CKR_OK || found == 0) object = CK_INVALID_HANDLE;
  p11->C_FindObjectsFinal(session);
  return object;
}

/* Logs in, signs and verifies on an open session. */
static int SignAndVerify(CK_SESSION_HANDLE session, const char* pinFile) {
  char pin[80];
  CK_BYTE message[] = "pay 100 to account 12345";
  CK_BYTE signature[256];
  CK_ULONG signatureLength = sizeof signature;
  CK_BYTE id[64];
  CK_ATTRIBUTE idAttribute;
  CK_MECHANISM mechanism;
  CK_OBJECT_HANDLE privateKey, publicKey;
  CK_RV rv, same, changed;

  if (ReadPinFile(pinFile, pin, sizeof pin) != 0) return 1;
  rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin));
  WipePin(pin, sizeof pin);
  if (rv != CKR_OK) return Failed("C_Login", rv); /* CKR_PIN_INCORRECT, CKR_PIN_LOCKED */

  privateKey = FindKey(session, CKO_PRIVATE_KEY, NULL, 0);
  if (privateKey == CK_INVALID_HANDLE) return Failed("finding a private RSA key", CKR_KEY_HANDLE_INVALID);
  idAttribute.type = CKA_ID;
  idAttribute.pValue = id;
  idAttribute.ulValueLen = sizeof id;
  rv = p11->C_GetAttributeValue(session, privateKey, &idAttribute, 1);
  if (rv != CKR_OK) return Failed("C_GetAttributeValue(CKA_ID)", rv);
  publicKey = FindKey(session, CKO_PUBLIC_KEY, id, idAttribute.ulValueLen);
  if (publicKey == CK_INVALID_HANDLE) return Failed("finding its public key", CKR_KEY_HANDLE_INVALID);

  mechanism.mechanism = CKM_SHA256_RSA_PKCS;
  mechanism.pParameter = NULL;
  mechanism.ulParameterLen = 0;
  rv = p11->C_SignInit(session, &mechanism, privateKey);
  if (rv == CKR_OK) rv = p11->C_Sign(session, message, sizeof message - 1, signature, &signatureLength);
  if (rv != CKR_OK) return Failed("C_Sign", rv);
  printf("signed %lu bytes: a %lu-byte signature\n", (unsigned long)(sizeof message - 1),
         (unsigned long)signatureLength);

  same = p11->C_VerifyInit(session, &mechanism, publicKey);
  if (same == CKR_OK) same = p11->C_Verify(session, message, sizeof message - 1, signature, signatureLength);
  message[4] = '9';
  changed = p11->C_VerifyInit(session, &mechanism, publicKey);
  if (changed == CKR_OK) changed = p11->C_Verify(session, message, sizeof message - 1, signature, signatureLength);
  printf("verify: the signed message 0x%lX (CKR_OK is 0), a changed one 0x%lX (CKR_SIGNATURE_INVALID is 0x%lX)\n",
         (unsigned long)same, (unsigned long)changed, (unsigned long)CKR_SIGNATURE_INVALID);
  p11->C_Logout(session);
  return !(same == CKR_OK && changed == CKR_SIGNATURE_INVALID);
}

int main(int argc, char** argv) {
  void* library;
  CK_C_GetFunctionList getFunctionList;
  CK_SLOT_ID slot;
  CK_ULONG slots = 1;
  CK_SESSION_HANDLE session;
  CK_RV rv;
  int failed = 1;
  if (argc != 3) {
    fprintf(stderr, "usage: %s MODULE PIN_FILE\n", argv[0]);
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  /* ISO C cannot convert an object pointer to a function pointer; POSIX
   * guarantees that dlsym's result can be copied into one. */
  {
    void* symbol = dlsym(library, "C_GetFunctionList");
    memcpy(&getFunctionList, &symbol, sizeof getFunctionList);
  }
  if (getFunctionList == NULL || (rv = getFunctionList(&p11)) != CKR_OK) {
    fprintf(stderr, "%s: no C_GetFunctionList\n", argv[1]);
    dlclose(library);
    return 1;
  }

  rv = p11->C_Initialize(NULL);
  if (rv != CKR_OK) {
    failed = Failed("C_Initialize", rv);
  } else {
    /* The module has one slot, present while the token is. */
    rv = p11->C_GetSlotList(CK_TRUE, &slot, &slots);
    if (rv != CKR_OK || slots == 0) {
      failed = Failed("C_GetSlotList (is the token present?)", rv);
    } else if ((rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session)) != CKR_OK) {
      failed = Failed("C_OpenSession", rv);
    } else {
      failed = SignAndVerify(session, argv[2]);
      p11->C_CloseSession(session);
    }
    p11->C_Finalize(NULL);
  }
  dlclose(library);
  return failed;
}
