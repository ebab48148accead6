// An application that calls the module from its exit handler while it still
// holds a session, as a provider does when OpenSSL's exit handlers end it.
// The runtime runs exit handlers and the static objects' destructors in the
// reverse order of their registration, a loaded module's statics from the
// point of its dlopen: a handler registered before the dlopen runs after the
// module's statics have ended, one registered after C_Initialize before them.
//
// usage: exit_handler_client MODULE before-load|after-initialize
// The handler prints "close=RV finalize=RV" (hexadecimal CK_RVs) and the
// program exits 0; 1 when the module could not be set up.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p11.h"

namespace {

CK_FUNCTION_LIST_PTR g_p11 = nullptr;
CK_SESSION_HANDLE g_session = CK_INVALID_HANDLE;

void CallAtExit() {
  const CK_RV closed = g_p11->C_CloseSession(g_session);
  const CK_RV finalized = g_p11->C_Finalize(nullptr);
  std::printf("close=%#lx finalize=%#lx\n", static_cast<unsigned long>(closed),
              static_cast<unsigned long>(finalized));
  std::fflush(stdout);
}

int Fail(const char* step) {
  std::fprintf(stderr, "%s failed\n", step);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage");
  const bool beforeLoad = std::strcmp(argv[2], "before-load") == 0;
  if (beforeLoad && std::atexit(CallAtExit) != 0) return Fail("atexit");
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(dlerror());
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  if (getList == nullptr || getList(&g_p11) != CKR_OK) return Fail("C_GetFunctionList");
  if (g_p11->C_Initialize(nullptr) != CKR_OK) return Fail("C_Initialize");
  if (!beforeLoad && std::atexit(CallAtExit) != 0) return Fail("atexit");
  if (g_p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &g_session) != CKR_OK) {
    return Fail("C_OpenSession");
  }
  // Leaves with the session open and the module initialised, the library
  // loaded: what is left is the exit handler's.
  return 0;
}
