// What the PKCS#11 module's tests on Linux (dlopen, soft token) and on
// Windows (LoadLibrary, scripted peer) check alike: the module's description,
// and the two ways the slot is watched as a test parameter.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

// The module's own view of the Cryptoki header (its macro words undone).
#include "p11.h"

namespace sm::test {

// A blank-padded Cryptoki text field without its padding.
inline std::string Field(const CK_UTF8CHAR* field, std::size_t width) {
  std::string s(reinterpret_cast<const char*>(field), width);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// C_GetInfo of an initialized module: Cryptoki 2.40, made by "secmodule".
inline void ExpectModuleInfo(CK_FUNCTION_LIST_PTR p11) {
  CK_INFO info{};
  ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
  EXPECT_EQ(Field(info.manufacturerID, sizeof info.manufacturerID), "secmodule");
}

// `Fixture` (which initializes the module with its `initFlags_`) with the
// slot watched by the module's own thread, and, for applications whose
// threads may not create threads (p11-kit asks so), by the calls and the
// waiters themselves. Instantiate with kPkcs11Watchers and Pkcs11WatcherName.
template <typename Fixture>
class Pkcs11Watchers : public Fixture, public ::testing::WithParamInterface<CK_FLAGS> {
 protected:
  Pkcs11Watchers() { this->initFlags_ = GetParam(); }
};

inline const auto kPkcs11Watchers =
    ::testing::Values(CK_FLAGS{CKF_OS_LOCKING_OK}, CK_FLAGS{CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS});

inline std::string Pkcs11WatcherName(const ::testing::TestParamInfo<CK_FLAGS>& param) {
  return (param.param & CKF_LIBRARY_CANT_CREATE_OS_THREADS) != 0 ? "WatchedByCalls" : "WatcherThread";
}

}  // namespace sm::test
