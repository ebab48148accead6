// libsecmodule.so starts the cryptographic library when it is loaded. The
// start loads OpenSSL's error strings, which nothing else in this process
// does: before the library is loaded a reason code has no text, after it
// has one. The program links libcrypto but not the library, which it loads
// with dlopen like an application that binds it at run time.
#include <dlfcn.h>
#include <openssl/err.h>

#include <gtest/gtest.h>

namespace {

TEST(CryptoStartTest, LoadingTheLibraryStartsTheCryptographicLibrary) {
  const unsigned long x509 = ERR_PACK(ERR_LIB_X509, 0, 0);
  ASSERT_EQ(ERR_lib_error_string(x509), nullptr) << "nothing may have started OpenSSL before the load";

  void* library = dlopen(SECMODULE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();

  const char* text = ERR_lib_error_string(x509);
  ASSERT_NE(text, nullptr) << "the library's initialiser did not run";
  EXPECT_STREQ(text, "x509 certificate routines");
  // The library stays loaded: its threads and tables are not torn down
  // before the process ends.
}

}  // namespace
