#include "global_state.h"

#include <new>

namespace p11 {

std::mutex g_lock;
std::condition_variable g_slotEvent;
std::condition_variable g_drained;
std::unique_ptr<State> g_state;
int g_waiters = 0;
bool g_watching = false;

CK_RV Caught() {
  try {
    throw;
  } catch (const Error& e) {
    return e.rv;
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

void Need(bool condition) {
  if (!condition) Fail(CKR_ARGUMENTS_BAD);
}

void NeedSlot(CK_SLOT_ID slot) {
  if (slot != kSlotId) Fail(CKR_SLOT_ID_INVALID);
}

bool Room(std::uint8_t* out, CK_ULONG* length, std::size_t size, CK_RV* rv) {
  Need(length != nullptr);
  const CK_ULONG wanted = static_cast<CK_ULONG>(size);
  *rv = CKR_OK;
  if (out == nullptr) {
    *length = wanted;
    return false;
  }
  if (*length < wanted) {
    *length = wanted;
    *rv = CKR_BUFFER_TOO_SMALL;
    return false;
  }
  return true;
}

}  // namespace p11
