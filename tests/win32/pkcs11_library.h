// secmodule-pkcs11.dll as a Windows application loads a PKCS#11 module:
// LoadLibrary beside secmodule.dll, C_GetFunctionList by name, and
// C_Finalize and FreeLibrary when the test is done.
#pragma once

#include <windows.h>


// The module's own view of the Cryptoki header (its macro words undone).
#include "p11.h"

namespace sm::wintest {

class Pkcs11Library {
 public:
  Pkcs11Library() : module_(LoadLibraryA("secmodule-pkcs11.dll")) {
    if (module_ == nullptr) return;
    getFunctionList_ = reinterpret_cast<const void*>(GetProcAddress(module_, "C_GetFunctionList"));
    if (getFunctionList_ == nullptr ||
        reinterpret_cast<CK_C_GetFunctionList>(getFunctionList_)(&functions_) != CKR_OK) {
      functions_ = nullptr;
    }
  }
  ~Pkcs11Library() {
    if (initialized_) functions_->C_Finalize(nullptr);
    if (module_ != nullptr) FreeLibrary(module_);
  }
  Pkcs11Library(const Pkcs11Library&) = delete;
  Pkcs11Library& operator=(const Pkcs11Library&) = delete;

  // Whether the DLL loaded and handed out its function list.
  bool loaded() const { return functions_ != nullptr; }
  HMODULE module() const { return module_; }
  const void* getFunctionList() const { return getFunctionList_; }
  CK_FUNCTION_LIST_PTR functions() const { return functions_; }
  CK_FUNCTION_LIST_PTR operator->() const { return functions_; }

  // C_Initialize with `flags` and no mutex callbacks; C_Finalize follows at
  // the end unless Finalize was called.
  CK_RV Initialize(CK_FLAGS flags) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = flags;
    const CK_RV rv = functions_->C_Initialize(&args);
    initialized_ = rv == CKR_OK;
    return rv;
  }
  CK_RV Finalize() {
    initialized_ = false;
    return functions_->C_Finalize(nullptr);
  }

 private:
  HMODULE module_;
  const void* getFunctionList_ = nullptr;
  CK_FUNCTION_LIST_PTR functions_ = nullptr;
  bool initialized_ = false;
};

}  // namespace sm::wintest
