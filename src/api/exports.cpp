// The 63 exported functions. Each forwards to one operation through the
// wrapper of export_call.h, naming the pointers the operation reads or writes; the
// opening functions and SM_CloseSecModule have their own handling, and
// SM_HashBlock and SM_GetBindingInfo never look at the module. Those that
// do not run through WithModule are wrapped in Logged for the debug log.
#include "api/export_call.h"
#include "module/module_registry.h"
#include "module/sec_module.h"
#include "pki/pki.h"
#include "secmodule/secmodule.h"
#include "services/auth.h"
#include "services/hashing.h"
#include "services/info.h"
#include "services/memory.h"
#include "services/rsa_keys.h"
#include "symmetric/symmetric.h"

using sm::SecModule;
using sm::StatusCode;
using sm::api::CheckPointers;
using sm::api::Guarded;
using sm::api::Logged;
using sm::api::Needed;
using sm::api::NeededFor;
using sm::api::NeededIf;
using sm::api::WithModule;

namespace {

using sm::Low16;

// Hands a built module out through the table; a module that cannot get a
// handle gives its channel back and is destroyed.
StatusCode HandOut(std::unique_ptr<SecModule> module, std::uint32_t* handle) {
  // 0 stands for "no handle" throughout: it is the starting value, the value after an exception
  // and the one tested below, so the table must not give 0 to a live module.
  std::uint32_t value = 0;
  try {
    // Add receives the pointer itself, not a moved temporary. The failure branch still
    // dereferences `module`, so Add has to leave it filled whenever it throws or returns 0; if it
    // took ownership first, the close below would run on a null pointer.
    value = sm::ModuleRegistry::Instance().Add(module);
  } catch (...) {
    // A throwing Add joins the same path as one that returns 0, so the channel is given back in
    // one place for both. Letting the exception through would skip CloseRequest.
    value = 0;
  }
  // Nothing is written to `*handle` on this path; the caller's variable keeps what it held before
  // the call.
  if (value == 0) {
    // An imported module sits on a channel whose number the caller supplied, so that channel is
    // left open. One that this library opened would have no owner left to close it once `module`
    // is destroyed on return.
    if (!module->imported()) module->CloseRequest();
    return sm::kOpenFailed;
  }
  *handle = value;
  return sm::kOk;
}

}  // namespace

extern "C" {

// ---- Lifecycle ----------------------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_OpenSecModule(uint32_t* handle, uint32_t openWord1, uint32_t openWord2) {
  // Logged gets the pointer here, not a handle value, because no handle exists until HandOut has
  // run. The lambda names its return type because it mixes StatusCode variables with enumerators
  // of Status, which deduction would reject as two different types.
  return Logged(handle, [&]() -> StatusCode {
    // Nothing can be handed out through a null `handle`: refused as a failed
    // opening, before anything is built or written.
    if (StatusCode refused = CheckPointers({Needed(handle, sm::kOpenFailed)}); refused != sm::kOk) return refused;
    *handle = 0;
    // An exception must not cross the C interface. It becomes kOpenFailed here, where Guarded
    // would give kNotOpen, so a caller of an opening function sees an opening error.
    try {
      std::unique_ptr<SecModule> module;
      // Just the low 16 bits of both words count: 0x00012345 opens with 0x2345, and the upper half
      // is dropped without an error. A status from Open goes back unchanged, with `*handle` still
      // 0 from the line above.
      if (StatusCode status = SecModule::Open(Low16(openWord1), Low16(openWord2), module); status != sm::kOk) {
        return status;
      }
      // Ownership passes to HandOut, which either places the module in the table or destroys it.
      // After this line the local pointer must not be used.
      return HandOut(std::move(module), handle);
    } catch (...) {
      return sm::kOpenFailed;
    }
  });
}

// Builds a module on a channel that is already open. It marks the other half of the ownership
// rule: HandOut and SM_CloseSecModule both test imported() and send no close request for such a
// module.
SM_EXPORT uint16_t SM_CALL SM_ImportDeviceHandle(uint32_t channelNumber, uint32_t* handle) {
  return Logged(handle, [&]() -> StatusCode {
    // The pointer is checked before Import runs, so a null `handle` leaves no module behind that
    // nobody could ever name or close.
    if (StatusCode refused = CheckPointers({Needed(handle, sm::kOpenFailed)}); refused != sm::kOk) return refused;
    try {
      std::unique_ptr<SecModule> module;
      // The channel number is cut to 16 bits, so 0x00010005 imports channel 5. On failure the
      // status is returned and `*handle` is not written; HandOut writes it, and just on success.
      if (StatusCode status = SecModule::Import(Low16(channelNumber), module); status != sm::kOk) return status;
      return HandOut(std::move(module), handle);
    } catch (...) {
      return sm::kOpenFailed;
    }
  });
}

// Takes the module out of the table first and talks to the device second, so the handle is already
// withdrawn when the close request goes out, and a failure of that request cannot leave the module
// registered.
SM_EXPORT uint16_t SM_CALL SM_CloseSecModule(uint32_t handle) {
  return Logged(handle, [&]() -> StatusCode {
    try {
      // Remove hands ownership to this local pointer, so the module is destroyed when the try
      // block ends, after the close request below and before kOk is returned.
      std::unique_ptr<SecModule> module = sm::ModuleRegistry::Instance().Remove(handle);
      // A null result, meaning that the table had nothing to give for this handle, skips the
      // request and still ends in kOk. The result of CloseRequest is not looked at.
      if (module && !module->imported()) module->CloseRequest();
    } catch (...) {
      // Closing reports success whatever happened on the way.
    }
    return sm::kOk;
  });
}

// The event is passed on as a plain 32-bit value. Setting it reports no status of its own, so kOk
// here means that the module was found and took the value, not that the event was tested.
SM_EXPORT uint16_t SM_CALL SM_SetRemoveEvent(uint32_t handle, uint32_t removeEvent) {
  return WithModule(handle, [&](SecModule& m) -> StatusCode {
    m.SetRemoveEvent(removeEvent);
    return sm::kOk;
  });
}

// Unlike setting, taking the event back can fail: the module's own status is returned, so callers
// should look at it.
SM_EXPORT uint16_t SM_CALL SM_UnsetRemoveEvent(uint32_t handle, uint32_t removeEvent) {
  return WithModule(handle, [&](SecModule& m) { return m.UnsetRemoveEvent(removeEvent); });
}

SM_EXPORT uint16_t SM_CALL SM_GetDeviceHandle(uint32_t handle, uint32_t* channelNumber) {
  return WithModule(handle, {Needed(channelNumber)}, [&](SecModule& m) -> StatusCode {
    // A module can be in the table and yet not be open, so finding the handle is not enough. Both
    // cases give kNotOpen, and `*channelNumber` is left untouched in this one.
    if (!m.IsOpen()) return sm::kNotOpen;
    *channelNumber = m.channelNumber();
    return sm::kOk;
  });
}

// ---- Progress and stop ----------------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_SetProcessMsg(uint32_t handle, SM_ProgressCallback callback, uint32_t userData) {
  // A null callback is stored like any other: it is the later bulk transfer
  // that refuses to run without one (kNotOpen, no chunk sent).
  return WithModule(handle, [&](SecModule& m) -> StatusCode {
    // Callback and user value are set in one call so that they belong together; calling again
    // replaces both. The value is 32 bits wide, so a 64-bit pointer does not fit into it.
    m.SetProgress(callback, userData);
    return sm::kOk;
  });
}

// Goes through the same handle lookup as the other operations, so an unknown handle gives
// kNotOpen. The status is that of the stop request itself; kStopped is the code for a transfer
// that was cut short.
SM_EXPORT uint16_t SM_CALL SM_StopCurrentTask(uint32_t handle) {
  return WithModule(handle, [](SecModule& m) { return m.RequestStop(); });
}

// ---- Information and diagnostics --------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_COMMTEST(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output) {
  // One length serves both buffers, so `output` must have room for `length` bytes. NeededFor ties
  // a pointer to its length: with length 0 both may be null, with length 1 neither may.
  return WithModule(handle, {NeededFor(input, length), NeededFor(output, length)},
                    [&](SecModule& m) { return sm::services::CommTest(m, input, length, output); });
}

// A null `text` is the test without text, so only `result` is checked.
SM_EXPORT uint16_t SM_CALL SM_TestSecModule(uint32_t handle, const char* text, uint32_t* result) {
  // `text` goes on to the operation unchecked, null included; adding it to the list would refuse
  // the test without text.
  return WithModule(handle, {Needed(result)},
                    [&](SecModule& m) { return sm::services::TestSecModule(m, text, result); });
}

SM_EXPORT uint16_t SM_CALL SM_GetSecModuleVer(uint32_t handle, SecModuleVersion* version) {
  return WithModule(handle, {Needed(version)}, [&](SecModule& m) { return sm::services::GetSecModuleVer(m, version); });
}

SM_EXPORT uint16_t SM_CALL SM_GetSecModuleStatus(uint32_t handle, uint32_t* status) {
  return WithModule(handle, {Needed(status)},
                    [&](SecModule& m) { return sm::services::GetSecModuleStatus(m, status); });
}

// Both results are required, even if the caller wants one of them. Checking them together up front
// means that a null `second` is found before `first` is written.
SM_EXPORT uint16_t SM_CALL SM_GetResourceStatus(uint32_t handle, uint32_t* first, uint32_t* second) {
  return WithModule(handle, {Needed(first), Needed(second)},
                    [&](SecModule& m) { return sm::services::GetResourceStatus(m, first, second); });
}

SM_EXPORT uint16_t SM_CALL SM_GenRandom(uint32_t handle, uint8_t* buffer, uint32_t length) {
  // With length 0 a null buffer passes the check and the operation still runs, so a handle that is
  // not in the table is reported even for an empty request.
  return WithModule(handle, {NeededFor(buffer, length)},
                    [&](SecModule& m) { return sm::services::GenRandom(m, buffer, length); });
}

SM_EXPORT uint16_t SM_CALL SM_GetBindingInfo(uint32_t handle, uint32_t /*info*/) {
  // Neither argument is examined, so an unknown handle gets kNoBinding too, not kNotOpen. The
  // braces turn the enumerator into a StatusCode, so the lambda returns the type the other
  // operations return.
  return Logged(handle, [] { return StatusCode{sm::kNoBinding}; });
}

// ---- Hashing on the token -----------------------------------------------------------

// `initialValue` is read in mode 0 and may be written in the others: needed
// in every mode.
SM_EXPORT uint16_t SM_CALL SM_HashInit(uint32_t handle, uint8_t* initialValue, uint32_t mode) {
  return WithModule(handle, {Needed(initialValue)},
                    [&](SecModule& m) { return sm::services::HashInit(m, initialValue, mode); });
}

SM_EXPORT uint16_t SM_CALL SM_HashUpdate(uint32_t handle, const uint8_t* data, uint32_t length) {
  // An empty update may come with null data. It still reaches the operation, which decides what a
  // zero length means for the running hash.
  return WithModule(handle, {NeededFor(data, length)},
                    [&](SecModule& m) { return sm::services::HashUpdate(m, data, length); });
}

SM_EXPORT uint16_t SM_CALL SM_HashFinal(uint32_t handle, const uint8_t* data, uint32_t length, uint8_t* digest) {
  // The last piece of data may be empty, so a caller who has sent everything through SM_HashUpdate
  // can pass null and 0 here. `digest` is needed regardless, since its size does not depend on
  // `length`.
  return WithModule(handle, {NeededFor(data, length), Needed(digest)},
                    [&](SecModule& m) { return sm::services::HashFinal(m, data, length, digest); });
}

// ---- User authentication ----------------------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_Login(uint32_t handle, const char* password) {
  // The second argument of Needed replaces the usual code for a null pointer. The same
  // kNullArgument also stands for a password the token refused, so the code alone does not tell a
  // caller which of the two happened.
  return WithModule(handle, {Needed(password, sm::kNullArgument)},
                    [&](SecModule& m) { return sm::services::Login(m, password); });
}

SM_EXPORT uint16_t SM_CALL SM_Logout(uint32_t handle) {
  return WithModule(handle, [](SecModule& m) { return sm::services::Logout(m); });
}

SM_EXPORT uint16_t SM_CALL SM_ChangeUserPassword(uint32_t handle, const char* firstPassword, const char* secondPassword) {
  // The two passwords have the same type, so the compiler would not notice if they were swapped on
  // the way; keep their order the same as in the export.
  return WithModule(handle, {Needed(firstPassword, sm::kNullArgument), Needed(secondPassword, sm::kNullArgument)},
                    [&](SecModule& m) { return sm::services::ChangeUserPassword(m, firstPassword, secondPassword); });
}

SM_EXPORT uint16_t SM_CALL SM_LoadSysCard(uint32_t handle, const char* sysCardText) {
  // A missing text has a code of its own, kNullSysCard (10), apart from the kNullArgument (9) used
  // for passwords.
  return WithModule(handle, {Needed(sysCardText, sm::kNullSysCard)},
                    [&](SecModule& m) { return sm::services::LoadSysCard(m, sysCardText); });
}

// ---- Non-volatile and secure memory -----------------------------------------------------

// The offset and length are checked before the handle is looked at; the
// frame inside logs nothing of its own, the whole export is logged once.
SM_EXPORT uint16_t SM_CALL SM_WriteNonVolatile(uint32_t handle, uint32_t offset, const uint8_t* data, uint32_t length) {
  return Logged(handle, [&]() -> StatusCode {
    // Filled by ApplicationAreaAddress and valid only after it returns kOk. The operation below
    // takes this 16-bit address; the caller's 32-bit offset goes no further.
    std::uint16_t address = 0;
    // With both a bad range and an unknown handle, the caller therefore gets the range status, not
    // kNotOpen.
    if (StatusCode status = sm::services::ApplicationAreaAddress(offset, length, address); status != sm::kOk) {
      return status;
    }
    return sm::api::OnModule(handle, {NeededFor(data, length)},
                             [&](SecModule& m) { return sm::services::WriteNonVolatile(m, address, data, length); });
  });
}

SM_EXPORT uint16_t SM_CALL SM_ReadNonVolatile(uint32_t handle, uint32_t offset, uint8_t* buffer, uint32_t length) {
  return Logged(handle, [&]() -> StatusCode {
    std::uint16_t address = 0;
    // The same translation as in SM_WriteNonVolatile. Reading and writing must keep sharing it, or
    // data written at one offset would be read back from another.
    if (StatusCode status = sm::services::ApplicationAreaAddress(offset, length, address); status != sm::kOk) {
      return status;
    }
    // OnModule is used in place of WithModule because this lambda already runs inside Logged;
    // WithModule would log the call a second time.
    return sm::api::OnModule(handle, {NeededFor(buffer, length)},
                             [&](SecModule& m) { return sm::services::ReadNonVolatile(m, address, buffer, length); });
  });
}

SM_EXPORT uint16_t SM_CALL SM_WritePublicKey(uint32_t handle, const RsaPublicKeyBlob* key, uint32_t keySlot) {
  // The slot number is not checked here. Public and private slots are refused with separate codes,
  // kBadPublicSlot (25) and kBadPrivateSlot (26).
  return WithModule(handle, {Needed(key)}, [&](SecModule& m) { return sm::services::WritePublicKey(m, key, keySlot); });
}

SM_EXPORT uint16_t SM_CALL SM_ReadPublicKey(uint32_t handle, RsaPublicKeyBlob* buffer, uint32_t keySlot) {
  return WithModule(handle, {Needed(buffer)},
                    [&](SecModule& m) { return sm::services::ReadPublicKey(m, buffer, keySlot); });
}

SM_EXPORT uint16_t SM_CALL SM_WritePrivateKey(uint32_t handle, const uint8_t* key, uint32_t form, uint32_t keySlot) {
  // No length comes with `key`, so null is the one thing that can be caught here. The caller must
  // supply as many bytes as the operation reads for the given `form`.
  return WithModule(handle, {Needed(key)},
                    [&](SecModule& m) { return sm::services::WritePrivateKey(m, key, form, keySlot); });
}

SM_EXPORT uint16_t SM_CALL SM_ReadPrivateKey(uint32_t handle, uint8_t* buffer, uint32_t form, uint32_t keySlot) {
  // As no buffer size is passed, the caller must size `buffer` for the chosen `form` beforehand.
  return WithModule(handle, {Needed(buffer)},
                    [&](SecModule& m) { return sm::services::ReadPrivateKey(m, buffer, form, keySlot); });
}

// The secure-memory password is left to the operation: its range check comes
// first (kLengthRule even with a null password), then a null password gives
// kNullArgument, still before anything is sent.
SM_EXPORT uint16_t SM_CALL SM_WriteSecureMem(uint32_t handle, uint32_t offset, const uint8_t* data, uint32_t length,
                                             const char* password) {
  // The data pointer is still checked by the wrapper, ahead of the operation's own range check:
  // null data with a nonzero length is refused for the pointer even if the offset is wrong as
  // well.
  return WithModule(handle, {NeededFor(data, length)},
                    [&](SecModule& m) { return sm::services::WriteSecureMem(m, offset, data, length, password); });
}

SM_EXPORT uint16_t SM_CALL SM_ReadSecureMem(uint32_t handle, uint32_t offset, uint8_t* buffer, uint32_t length,
                                            const char* password) {
  // `password` is left out of the list on purpose, as in SM_WriteSecureMem; listing it would
  // change which status wins when the range and the password are both wrong.
  return WithModule(handle, {NeededFor(buffer, length)},
                    [&](SecModule& m) { return sm::services::ReadSecureMem(m, offset, buffer, length, password); });
}

// ---- RSA key management -------------------------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_GetBasicKeyHandle(uint32_t handle, uint32_t basicKey, uint32_t* keyHandle) {
  return WithModule(handle, {Needed(keyHandle)},
                    [&](SecModule& m) { return sm::services::GetBasicKeyHandle(m, basicKey, keyHandle); });
}

SM_EXPORT uint16_t SM_CALL SM_GenerateKeyPair(uint32_t handle, uint32_t* publicKeyHandle, uint32_t* privateKeyHandle) {
  // Both pointers are checked before the pair is generated. Otherwise the token could hold a new
  // key whose handle could not be returned, and so could not be destroyed through this interface.
  return WithModule(handle, {Needed(publicKeyHandle), Needed(privateKeyHandle)},
                    [&](SecModule& m) { return sm::services::GenerateKeyPair(m, publicKeyHandle, privateKeyHandle); });
}

SM_EXPORT uint16_t SM_CALL SM_ImportPublicKey(uint32_t handle, const RsaPublicKeyBlob* key, uint32_t* keyHandle) {
  // `key` is read and `keyHandle` written; a null in either stops the import before a key object
  // is created.
  return WithModule(handle, {Needed(key), Needed(keyHandle)},
                    [&](SecModule& m) { return sm::services::ImportPublicKey(m, key, keyHandle); });
}

SM_EXPORT uint16_t SM_CALL SM_ImportPrivateKey(uint32_t handle, const uint8_t* key, uint32_t transferKey, uint32_t form,
                                               uint32_t* keyHandle) {
  // `transferKey` is a handle passed by value and cannot be judged here. Note the order
  // transferKey, form, keyHandle: the first two are both 32-bit integers, and a swap would
  // compile.
  return WithModule(handle, {Needed(key), Needed(keyHandle)},
                    [&](SecModule& m) { return sm::services::ImportPrivateKey(m, key, transferKey, form, keyHandle); });
}

SM_EXPORT uint16_t SM_CALL SM_ExportPublicKey(uint32_t handle, uint32_t keyHandle, RsaPublicKeyBlob* blob) {
  return WithModule(handle, {Needed(blob)},
                    [&](SecModule& m) { return sm::services::ExportPublicKey(m, keyHandle, blob); });
}

SM_EXPORT uint16_t SM_CALL SM_ExportPrivateKey(uint32_t handle, uint32_t keyHandle, uint8_t* blob, uint32_t transferKey,
                                               uint32_t form) {
  // Here the key to export comes before the blob and the transfer key after it, while the import
  // starts with the blob. Both handles are plain 32-bit numbers, so the order is all that
  // separates them.
  return WithModule(handle, {Needed(blob)}, [&](SecModule& m) {
    return sm::services::ExportPrivateKey(m, keyHandle, blob, transferKey, form);
  });
}

SM_EXPORT uint16_t SM_CALL SM_DestroyPublicKey(uint32_t handle, uint32_t keyHandle) {
  // Public and private keys are destroyed by separate operations, so a generated pair takes two
  // calls, one for each handle.
  return WithModule(handle, [&](SecModule& m) { return sm::services::DestroyPublicKey(m, keyHandle); });
}

SM_EXPORT uint16_t SM_CALL SM_DestroyPrivateKey(uint32_t handle, uint32_t keyHandle) {
  return WithModule(handle, [&](SecModule& m) { return sm::services::DestroyPrivateKey(m, keyHandle); });
}

// ---- Working keys ------------------------------------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_GenerateKey(uint32_t handle, uint32_t keySpec, uint32_t* keyHandle) {
  // The result pointer is required before the key is generated, for the same reason as in
  // SM_GenerateKeyPair: a key without a returned handle could not be destroyed.
  return WithModule(handle, {Needed(keyHandle)},
                    [&](SecModule& m) { return sm::symmetric::GenerateKey(m, keySpec, keyHandle); });
}

SM_EXPORT uint16_t SM_CALL SM_ImportKey(uint32_t handle, const uint8_t* blob, uint32_t transferKey, uint32_t algorithmId,
                                        uint32_t* keyHandle) {
  // The blob has no length parameter; its extent has to follow from the other arguments, so the
  // caller must provide a complete one.
  return WithModule(handle, {Needed(blob), Needed(keyHandle)}, [&](SecModule& m) {
    return sm::symmetric::ImportKey(m, blob, transferKey, algorithmId, keyHandle);
  });
}

SM_EXPORT uint16_t SM_CALL SM_ExportKey(uint32_t handle, uint32_t keyHandle, uint8_t* blob, uint32_t transferKey,
                                        uint32_t algorithmId) {
  // The caller provides the room for the wrapped key without stating its size, so `blob` must be
  // large enough for the chosen `algorithmId`.
  return WithModule(handle, {Needed(blob)}, [&](SecModule& m) {
    return sm::symmetric::ExportKey(m, keyHandle, blob, transferKey, algorithmId);
  });
}

SM_EXPORT uint16_t SM_CALL SM_DestroyKey(uint32_t handle, uint32_t keyHandle) {
  return WithModule(handle, [&](SecModule& m) { return sm::symmetric::DestroyKey(m, keyHandle); });
}

// ---- Cipher streams -------------------------------------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_EncryptInit(uint32_t handle, uint32_t keyHandle, uint32_t cipherOption) {
  // Starts the stream that the update and final calls continue. Those take no key handle, so key
  // and option are fixed here, and this call has to come first.
  return WithModule(handle, [&](SecModule& m) { return sm::symmetric::EncryptInit(m, keyHandle, cipherOption); });
}

SM_EXPORT uint16_t SM_CALL SM_EncryptUpdate(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output) {
  // An update takes one length for both sides, so `output` needs room for as many bytes as `input`
  // holds. Padding has no place here; it is an argument of the final call.
  return WithModule(handle, {NeededFor(input, length), NeededFor(output, length)},
                    [&](SecModule& m) { return sm::symmetric::EncryptUpdate(m, input, length, output); });
}

// `output` receives nothing only for empty input without padding.
SM_EXPORT uint16_t SM_CALL SM_EncryptFinal(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output,
                                           uint32_t padding, uint32_t* outLength) {
  // Length 0 with padding 0 accepts a null `output`; length 0 with padding 1 does not, since
  // padding alone produces data. The output can be longer than `length`, which is why `outLength`
  // is needed in both cases.
  return WithModule(
      handle, {NeededFor(input, length), NeededIf(output, length != 0 || padding != 0), Needed(outLength)},
      [&](SecModule& m) { return sm::symmetric::EncryptFinal(m, input, length, output, padding, outLength); });
}

SM_EXPORT uint16_t SM_CALL SM_DecryptInit(uint32_t handle, uint32_t keyHandle, uint32_t cipherOption) {
  return WithModule(handle, [&](SecModule& m) { return sm::symmetric::DecryptInit(m, keyHandle, cipherOption); });
}

SM_EXPORT uint16_t SM_CALL SM_DecryptUpdate(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output) {
  return WithModule(handle, {NeededFor(input, length), NeededFor(output, length)},
                    [&](SecModule& m) { return sm::symmetric::DecryptUpdate(m, input, length, output); });
}

SM_EXPORT uint16_t SM_CALL SM_DecryptFinal(uint32_t handle, const uint8_t* input, uint32_t length, uint8_t* output,
                                           uint32_t padding, uint32_t* outLength) {
  // Removing padding can only shorten the data, so `output` depends on `length` alone: length 0
  // with padding 1 accepts null here, unlike in SM_EncryptFinal. `outLength` tells the caller how
  // many bytes count.
  return WithModule(
      handle, {NeededFor(input, length), NeededFor(output, length), Needed(outLength)},
      [&](SecModule& m) { return sm::symmetric::DecryptFinal(m, input, length, output, padding, outLength); });
}

// ---- MAC streams ------------------------------------------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_MacInit(uint32_t handle, uint32_t keyHandle) {
  // Takes a key but no option word, unlike the cipher streams; the one choice left to the caller
  // is `macTrailer`, given at the end.
  return WithModule(handle, [&](SecModule& m) { return sm::symmetric::MacInit(m, keyHandle); });
}

SM_EXPORT uint16_t SM_CALL SM_MacUpdate(uint32_t handle, const uint8_t* input, uint32_t length) {
  // Updates return no data, so there is no output pointer to check; the result appears with
  // SM_MacFinal.
  return WithModule(handle, {NeededFor(input, length)},
                    [&](SecModule& m) { return sm::symmetric::MacUpdate(m, input, length); });
}

SM_EXPORT uint16_t SM_CALL SM_MacFinal(uint32_t handle, const uint8_t* input, uint32_t length, uint32_t macTrailer,
                                       uint8_t* mac) {
  // `macTrailer` is a number, not a pointer, and is passed on unchecked. An empty last piece may
  // be null, but `mac` is required whatever the length.
  return WithModule(handle, {NeededFor(input, length), Needed(mac)},
                    [&](SecModule& m) { return sm::symmetric::MacFinal(m, input, length, macTrailer, mac); });
}

// ---- Key-encryption keys ------------------------------------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_ImportKEK(uint32_t handle, const uint8_t* blob, uint32_t transferKey, uint32_t kekForm,
                                        uint32_t* keyHandle) {
  // The new handle belongs to the key-encryption keys, which have their own destroy function,
  // SM_DestroyKEK, next to SM_DestroyKey for working keys.
  return WithModule(handle, {Needed(blob), Needed(keyHandle)},
                    [&](SecModule& m) { return sm::symmetric::ImportKEK(m, blob, transferKey, kekForm, keyHandle); });
}

SM_EXPORT uint16_t SM_CALL SM_DestroyKEK(uint32_t handle, uint32_t keyHandle) {
  return WithModule(handle, [&](SecModule& m) { return sm::symmetric::DestroyKEK(m, keyHandle); });
}

SM_EXPORT uint16_t SM_CALL SM_WriteSpecKEK(uint32_t handle, const uint8_t* blob, uint32_t kekForm, uint32_t slot) {
  // Stores into a numbered slot and returns no handle, so there is no output pointer. A slot that
  // does not exist has its own code, kBadKekSlot (24).
  return WithModule(handle, {Needed(blob)},
                    [&](SecModule& m) { return sm::symmetric::WriteSpecKEK(m, blob, kekForm, slot); });
}

SM_EXPORT uint16_t SM_CALL SM_ReadSpecKEK(uint32_t handle, uint8_t* blob, uint32_t kekForm, uint32_t slot) {
  return WithModule(handle, {Needed(blob)},
                    [&](SecModule& m) { return sm::symmetric::ReadSpecKEK(m, blob, kekForm, slot); });
}

// ---- Raw RSA, digests and signatures ---------------------------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_PublicKeyCalc(uint32_t handle, uint32_t keyHandle, const uint8_t* input, uint8_t* output) {
  // Neither block has a length argument, so both must have the full size the operation works with;
  // only null is detected here.
  return WithModule(handle, {Needed(input), Needed(output)},
                    [&](SecModule& m) { return sm::pki::PublicKeyCalc(m, keyHandle, input, output); });
}

SM_EXPORT uint16_t SM_CALL SM_PrivateKeyCalc(uint32_t handle, uint32_t keyHandle, const uint8_t* input, uint8_t* output) {
  return WithModule(handle, {Needed(input), Needed(output)},
                    [&](SecModule& m) { return sm::pki::PrivateKeyCalc(m, keyHandle, input, output); });
}

SM_EXPORT uint16_t SM_CALL SM_HashBlock(uint32_t handle, const uint8_t* data, uint32_t dataLength, uint8_t* digest,
                                        uint32_t* digestSize) {
  return Logged(handle, [&] {
    // WithModule would bring this protection along, but no module is looked up here, so it is
    // added by hand. An exception therefore still comes out as kNotOpen, although the handle plays
    // no part.
    return Guarded([&] {
      // Empty data may be null, but both outputs are required even then, because an empty message
      // has a digest too.
      if (StatusCode refused = CheckPointers({NeededFor(data, dataLength), Needed(digest), Needed(digestSize)});
          refused != sm::kOk) {
        return refused;
      }
      // The lambda has no declared return type, so this call and `refused` must both be exactly
      // StatusCode; adding a plain `return sm::kOk` would not compile.
      return sm::pki::HashBlock(data, dataLength, digest, digestSize);
    });
  });
}

SM_EXPORT uint16_t SM_CALL SM_Signature(uint32_t handle, uint32_t keyHandle, const uint8_t* data, uint32_t dataLength,
                                        uint8_t* signature) {
  // The data has a length, the signature buffer none: the caller must make it large enough for a
  // signature by the chosen key.
  return WithModule(handle, {NeededFor(data, dataLength), Needed(signature)},
                    [&](SecModule& m) { return sm::pki::Signature(m, keyHandle, data, dataLength, signature); });
}

// `data` is checked with the other pointers, before the key operation is
// sent, although a result block of the wrong kind would spare reading it.
SM_EXPORT uint16_t SM_CALL SM_Verify(uint32_t handle, uint32_t keyHandle, const uint8_t* data, uint32_t dataLength,
                                     const uint8_t* signature) {
  return WithModule(handle, {NeededFor(data, dataLength), Needed(signature)},
                    [&](SecModule& m) { return sm::pki::Verify(m, keyHandle, data, dataLength, signature); });
}

// ---- Certificates ------------------------------------------------------------------------------------------

SM_EXPORT uint16_t SM_CALL SM_GetCert(uint32_t handle, uint32_t slot, char* certificate) {
  // The slot is left to the operation, and a wrong one has the code kBadCertSlot (23). The caller
  // must size `certificate` for the whole text, as no capacity is passed.
  return WithModule(handle, {Needed(certificate)},
                    [&](SecModule& m) { return sm::pki::GetCert(m, slot, certificate); });
}

SM_EXPORT uint16_t SM_CALL SM_ExtractPublicKey(uint32_t handle, const char* certificate, RsaPublicKeyBlob* publicKey) {
  // A null certificate is reported as kNoPublicKey, the same as one without a usable RSA key. A
  // null `publicKey` is a different mistake and keeps the default code.
  return WithModule(handle, {Needed(certificate, sm::kNoPublicKey), Needed(publicKey)},
                    [&](SecModule& m) { return sm::pki::ExtractPublicKey(m, certificate, publicKey); });
}

SM_EXPORT uint16_t SM_CALL SM_VerifyCert(uint32_t handle, const char* certificate, const char* issuerCertificate) {
  // Either pointer being null gives kVerifyFailed, so a missing certificate can never look like a
  // successful check, but a caller cannot tell it from one that does not verify.
  return WithModule(handle, {Needed(certificate, sm::kVerifyFailed), Needed(issuerCertificate, sm::kVerifyFailed)},
                    [&](SecModule& m) { return sm::pki::VerifyCert(m, certificate, issuerCertificate); });
}

}  // extern "C"
