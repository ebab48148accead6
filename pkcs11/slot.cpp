#include "slot.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "secmodule/secmodule.h"
#include "token_status.h"

namespace p11 {

namespace {

// The module status word: bit 1 PIN blocked, bits 8-11 PIN tries left.
constexpr std::uint32_t kStatusPinBlocked = 1u << 1;
constexpr unsigned kPinTriesShift = 8;
// A fresh or just-accepted PIN has this many tries.
constexpr std::uint32_t kPinTries = 3;

constexpr CK_ULONG kMinPin = 4;
constexpr CK_ULONG kMaxPin = 64;

// A NUL-terminated copy of a PIN, wiped when it goes. A PIN holding a NUL
// byte cannot be carried to the token whole and is refused.
class PinText {
 public:
  PinText(const CK_UTF8CHAR* pin, CK_ULONG length) : text_(length + 1) {
    if (pin == nullptr && length != 0) Fail(CKR_ARGUMENTS_BAD);
    if (length != 0) std::memcpy(text_.data(), pin, length);
    text_.data()[length] = 0;
    if (std::memchr(text_.data(), 0, length) != nullptr) Fail(CKR_PIN_INVALID);
  }
  const char* c_str() const { return reinterpret_cast<const char*>(text_.data()); }

 private:
  WipedBytes text_;
};

}  // namespace

Slot::Slot(std::mutex& lock, std::function<void(bool)> onChange, bool ownWatcher)
    : lock_(lock), onChange_(std::move(onChange)) {
  Open();
  if (ownWatcher) watcher_.Start([this] { WatchThread(); });
}

Slot::~Slot() {
  events_.Stop();
  watcher_.Join();
  if (loggedIn_ && module_ != 0) SM_Logout(module_);
  Close();
}

bool Slot::Open() {
  if (module_ != 0) return true;
  events_.ClearRemoval();
  std::uint32_t handle = 0;
  if (SM_OpenSecModule(&handle, 0, 0) != SM_OK) return false;
  if (SM_SetRemoveEvent(handle, events_.removeEvent()) != SM_OK) {
    SM_CloseSecModule(handle);
    return false;
  }
  module_ = handle;
  ForgetStreams();
  return true;
}

void Slot::Close() {
  if (module_ == 0) return;
  SM_UnsetRemoveEvent(module_, events_.removeEvent());
  SM_CloseSecModule(module_);
  module_ = 0;
  loggedIn_ = false;
  ForgetStreams();
  objects_.Clear();
}

void Slot::WatchThread() {
  for (;;) {
    const SlotEvents::Wake wake = events_.Wait();
    std::lock_guard<std::mutex> hold(lock_);
    if (!Handle(wake)) return;
  }
}

bool Slot::Handle(SlotEvents::Wake wake) {
  switch (wake) {
    case SlotEvents::Wake::kStop:
      return false;
    case SlotEvents::Wake::kRemoved:
      OnRemoved();
      break;
    case SlotEvents::Wake::kDeviceAppeared:
      OnDeviceAppeared();
      break;
    case SlotEvents::Wake::kRaised:
    case SlotEvents::Wake::kNothing:
      break;
  }
  return true;
}

void Slot::TakeSignals() {
  for (SlotEvents::Wake wake; (wake = events_.Take()) != SlotEvents::Wake::kNothing;) {
    if (!Handle(wake)) return;
  }
}

bool Slot::Watch(std::unique_lock<std::mutex>& hold) {
  hold.unlock();
  const SlotEvents::Wake wake = events_.Wait();
  hold.lock();
  return Handle(wake);
}

void Slot::OnRemoved() {
  if (module_ == 0) return;
  // The library detaches the device before it signals the removal, so a
  // module that still has its channel was not removed: the signal was taken
  // twice (by a call and by the watcher) and the token has been opened
  // again since.
  std::uint32_t channel = 0;
  if (SM_GetDeviceHandle(module_, &channel) == SM_OK) return;
  Close();
  RaiseEvent(false);
}

void Slot::OnDeviceAppeared() {
  if (module_ != 0) return;
  if (!Open()) return;
  RaiseEvent(true);
}

void Slot::RaiseEvent(bool present) {
  eventPending_ = true;
  // A thread waiting in Watch sleeps on the events, not on onChange_'s
  // notice: it is woken to see the event a call found.
  if (watchedByCalls()) events_.Raise();
  onChange_(present);
}

bool Slot::Present() {
  if (module_ != 0) return true;
  if (!Open()) return false;
  // Found by a call rather than by the watcher: still a slot event.
  RaiseEvent(true);
  return true;
}

std::uint32_t Slot::Module() {
  if (!Present()) Fail(CKR_TOKEN_NOT_PRESENT);
  return module_;
}

CK_RV Slot::Map(std::uint16_t status) {
  switch (status) {
    case SM_OK:
      return CKR_OK;
    case sw::kNeedsLogin:
      return CKR_USER_NOT_LOGGED_IN;
    case sw::kPinBlocked:
      return CKR_PIN_LOCKED;
    case sw::kWrongData:
      return CKR_DATA_INVALID;
    case SM_E_STOPPED:
      return CKR_FUNCTION_CANCELED;
    case SM_E_SYSTEM:
      return CKR_HOST_MEMORY;
    default:
      break;
  }
  // The removal event alone cannot tell: the watcher thread takes it from
  // the event before it waits for the module's lock, which the failed call
  // holds, and the library detaches the device before it signals the event
  // at all. A module that has lost its device channel is the device gone.
  std::uint32_t channel = 0;
  if (module_ == 0 || events_.RemovalSignalled() || SM_GetDeviceHandle(module_, &channel) != SM_OK) {
    return CKR_DEVICE_REMOVED;
  }
  return CKR_DEVICE_ERROR;
}

void Slot::Check(std::uint16_t status) {
  if (status != SM_OK) Fail(Map(status));
}

void Slot::SlotInfo(CK_SLOT_INFO* info) {
  const bool present = Present();
  std::memset(info, 0, sizeof *info);
  Blank(info->slotDescription, sizeof info->slotDescription, "secmodule token device");
  Blank(info->manufacturerID, sizeof info->manufacturerID, "secmodule");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (present ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
}

void Slot::TokenInfo(CK_TOKEN_INFO* info, CK_ULONG sessions, CK_ULONG rwSessions) {
  const std::uint32_t module = Module();
  SecModuleVersion version{};
  std::uint32_t status = 0, freeWorkingKeys = 0, freeRsaKeys = 0;
  Check(SM_GetSecModuleVer(module, &version));
  Check(SM_GetSecModuleStatus(module, &status));
  Check(SM_GetResourceStatus(module, &freeWorkingKeys, &freeRsaKeys));

  std::memset(info, 0, sizeof *info);
  char serial[17];
  std::snprintf(serial, sizeof serial, "%08X", version.tokenVersion2);
  Blank(info->label, sizeof info->label, std::string("secmodule ") + serial);
  Blank(info->manufacturerID, sizeof info->manufacturerID, "secmodule");
  Blank(info->model, sizeof info->model, "USB token");
  Blank(info->serialNumber, sizeof info->serialNumber, serial);
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  const std::uint32_t triesLeft = (status >> kPinTriesShift) & 0xF;
  if ((status & kStatusPinBlocked) != 0) {
    info->flags |= CKF_USER_PIN_LOCKED;
  } else if (triesLeft < kPinTries) {
    info->flags |= CKF_USER_PIN_COUNT_LOW;
    if (triesLeft == 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
  }
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = sessions;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = rwSessions;
  info->ulMaxPinLen = kMaxPin;
  info->ulMinPinLen = kMinPin;
  // The token counts its room in key entries, not bytes: the free working
  // key entries stand for public memory, the free RSA key entries for
  // private memory.
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = freeWorkingKeys;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = freeRsaKeys;
  // Firmware as major.minor in the high and low half of the version word.
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {static_cast<CK_BYTE>(version.tokenVersion1 >> 16),
                           static_cast<CK_BYTE>(version.tokenVersion1 & 0xFF)};
}

void Slot::Login(const CK_UTF8CHAR* pin, CK_ULONG length) {
  const std::uint32_t module = Module();
  if (loggedIn_) Fail(CKR_USER_ALREADY_LOGGED_IN);
  PinText text(pin, length);
  ForgetStreams();
  const std::uint16_t status = SM_Login(module, text.c_str());
  switch (status) {
    case SM_OK:
      loggedIn_ = true;
      // The token destroys keys and takes the record only after a login.
      ReclaimOrphans();
      return;
    case SM_E_PASSWORD:  // the token's wrong-PIN word, 0xCx63
      Fail(CKR_PIN_INCORRECT);
    case SM_E_LENGTH:
      Fail(CKR_PIN_LEN_RANGE);
    default:
      Fail(Map(status));
  }
}

void Slot::Logout() {
  const std::uint32_t module = Module();
  if (!loggedIn_) Fail(CKR_USER_NOT_LOGGED_IN);
  loggedIn_ = false;
  ForgetStreams();
  Check(SM_Logout(module));
}

void Slot::SetPin(const CK_UTF8CHAR* oldPin, CK_ULONG oldLength, const CK_UTF8CHAR* newPin, CK_ULONG newLength) {
  const std::uint32_t module = Module();
  if (newLength < kMinPin || newLength > kMaxPin) Fail(CKR_PIN_LEN_RANGE);
  PinText current(oldPin, oldLength);
  PinText next(newPin, newLength);
  const std::uint16_t status = SM_ChangeUserPassword(module, current.c_str(), next.c_str());
  switch (status) {
    case SM_OK:
      return;
    case SM_E_PASSWORD:
      Fail(CKR_PIN_INCORRECT);
    case SM_E_LENGTH:
      Fail(CKR_PIN_LEN_RANGE);
    case sw::kWrongData:
      Fail(CKR_PIN_INVALID);
    default:
      Fail(Map(status));
  }
}

const ObjectStore& Slot::Objects() {
  const std::uint32_t module = Module();
  if (!objects_.loaded()) objects_.Load(module);
  return objects_;
}

void Slot::GenerateKeyPair(const std::string& label, const Bytes& id, CK_SESSION_HANDLE publicOwner,
                           CK_SESSION_HANDLE privateOwner, CK_OBJECT_HANDLE* publicKey,
                           CK_OBJECT_HANDLE* privateKey) {
  const std::uint32_t module = Module();
  if (!loggedIn_) Fail(CKR_USER_NOT_LOGGED_IN);
  // The room of orphans is given back before new keys take it.
  ReclaimOrphans();
  const std::uint16_t status =
      objects_.GenerateKeyPair(module, label, id, publicOwner, privateOwner, publicKey, privateKey);
  // The token's key table or the record is full.
  if (status == SM_E_LENGTH || status == sw::kTableFull) Fail(CKR_DEVICE_MEMORY);
  Check(status);
}

void Slot::ReclaimOrphans() {
  if (module_ == 0) return;
  try {
    objects_.ReclaimOrphans(module_);
  } catch (const Error&) {
    // Tried again at the next login or key pair.
  }
}

CK_OBJECT_HANDLE Slot::GenerateSecretKey(CK_SESSION_HANDLE owner, std::uint32_t keySpec, CK_KEY_TYPE keyType,
                                         CK_ULONG valueLength, const std::string& label, const Bytes& id) {
  const std::uint32_t module = Module();
  if (!loggedIn_) Fail(CKR_USER_NOT_LOGGED_IN);
  if (!objects_.loaded()) objects_.Load(module);
  std::uint32_t keyHandle = 0;
  const std::uint16_t status = SM_GenerateKey(module, keySpec, &keyHandle);
  if (status == sw::kTableFull) Fail(CKR_DEVICE_MEMORY);
  Check(status);
  return objects_.AddSecretKey(owner, keyHandle, keyType, valueLength, label, id);
}

void Slot::CloseSessionObjects(CK_SESSION_HANDLE owner) {
  for (std::uint32_t key : objects_.RemoveSessionObjects(owner)) {
    if (module_ != 0) SM_DestroyKey(module_, key);
  }
  if (owner == kApplicationOwner) return;
  try {
    objects_.CloseSessionPairs(module_, owner);
  } catch (const Error&) {
    // A pair not destroyed now is an orphan, reclaimed later.
  }
}

void Slot::DestroyObject(CK_OBJECT_HANDLE handle, bool readWrite) {
  const std::uint32_t module = Module();
  if (!objects_.loaded()) objects_.Load(module);
  Check(objects_.Destroy(module, handle, loggedIn_, readWrite));
}

void Slot::SetAttributes(CK_OBJECT_HANDLE handle, bool readWrite, const CK_ATTRIBUTE* entries, CK_ULONG count) {
  const std::uint32_t module = Module();
  if (!objects_.loaded()) objects_.Load(module);
  const std::uint16_t status = objects_.SetAttributes(module, handle, loggedIn_, readWrite, entries, count);
  // The record has no room for the change.
  if (status == SM_E_LENGTH) Fail(CKR_DEVICE_MEMORY);
  Check(status);
}

bool Slot::TakeEvent() {
  const bool pending = eventPending_;
  eventPending_ = false;
  return pending;
}

void Wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

void Blank(CK_UTF8CHAR* field, std::size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace p11
