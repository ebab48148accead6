# Cross build for 32-bit Windows with Debian's mingw-w64 (GCC 12, posix
# thread model: the win32 model has no std::thread or std::mutex), a static
# runtime so that programs and DLLs import only system DLLs, and Wine to run
# what is built (ctest, gtest discovery).
#
# The static OpenSSL 3 libcrypto for mingw comes from scripts/win32-deps.sh,
# which builds it into build/win32-deps/openssl-<version>; OPENSSL_ROOT_DIR
# chooses another prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT OPENSSL_ROOT_DIR)
  # The newest complete build of scripts/win32-deps.sh.
  file(GLOB _secmodule_openssl_built "${CMAKE_CURRENT_LIST_DIR}/../build/win32-deps/openssl-*/.built")
  if(_secmodule_openssl_built)
    list(SORT _secmodule_openssl_built COMPARE NATURAL ORDER DESCENDING)
    list(GET _secmodule_openssl_built 0 _secmodule_openssl_stamp)
    get_filename_component(OPENSSL_ROOT_DIR "${_secmodule_openssl_stamp}" DIRECTORY)
    get_filename_component(OPENSSL_ROOT_DIR "${OPENSSL_ROOT_DIR}" REALPATH)
  endif()
endif()
set(OPENSSL_USE_STATIC_LIBS ON)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${OPENSSL_ROOT_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
