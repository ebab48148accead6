// General-purpose functions: C_Initialize makes the global state,
// C_Finalize ends it, C_GetInfo describes the module.
#include "functions.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "global_state.h"

namespace p11 {

CK_RV Initialize(CK_VOID_PTR initArgs) {
  if (initArgs != nullptr) {
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs);
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // The module locks with the operating system's primitives only.
    if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
  }
  // An application whose threads may not create threads gets a slot that
  // its calls watch instead of a watcher thread of the module's own.
  const bool ownWatcher =
      initArgs == nullptr ||
      (static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs)->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) == 0;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  g_state = std::make_unique<State>(g_lock, g_slotEvent, ownWatcher);
  return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  return EndState();
}

CK_RV GetInfo(CK_INFO_PTR info) {
  return Run([&](State&) {
    Need(info != nullptr);
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    Blank(info->manufacturerID, sizeof info->manufacturerID, "secmodule");
    Blank(info->libraryDescription, sizeof info->libraryDescription, "secmodule PKCS#11 module");
    info->libraryVersion = {1, 0};
    return CKR_OK;
  });
}

}  // namespace p11
