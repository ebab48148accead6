# The package for Windows users (win32 preset): one ZIP made by
#   cpack -G ZIP --config build/win32/CPackConfig.cmake
# holding secmodule.dll, smtool.exe and the PKCS#11 module
# secmodule-pkcs11.dll (bin/), the import libraries
# secmodule.lib for MSVC and libsecmodule.dll.a for mingw (lib/), the public
# headers (include/secmodule/), README-windows.txt, COPYRIGHT.txt and the
# notices of the code inside (licenses/), under one folder
# secmodule-VERSION-win32/. The runtime and libcrypto are linked statically
# (cmake/toolchain-mingw-i686.cmake), so nothing else is needed beside the
# DLL; the token's driver is not part of it (README-windows.txt).
install(TARGETS secmodule
  RUNTIME DESTINATION bin COMPONENT windows
  ARCHIVE DESTINATION lib COMPONENT windows)
install(FILES ${PROJECT_BINARY_DIR}/src/api/secmodule.lib DESTINATION lib COMPONENT windows)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/secmodule DESTINATION include COMPONENT windows)
install(TARGETS smtool RUNTIME DESTINATION bin COMPONENT windows)
install(TARGETS secmodule-pkcs11 LIBRARY DESTINATION bin COMPONENT windows)

# The text files with CRLF line ends, for Notepad and the like: the README,
# the project's copyright statement (COPYRIGHT.txt) and, in licenses/, the
# notices of what the three binaries link statically or compile in (OpenSSL's
# libcrypto; the mingw-w64 runtime with winpthreads; the GCC runtime,
# libgcc and libstdc++; CLI11, fmt and nlohmann-json in smtool.exe), taken
# from the build machine's Debian packages (cmake/Notices.cmake), and the
# licence texts those notices refer to in /usr/share/common-licenses, which
# a Windows machine does not have (licenses/common-licenses/).
include(${PROJECT_SOURCE_DIR}/cmake/Notices.cmake)
set(notices ${PROJECT_BINARY_DIR}/package-notices)
file(REMOVE_RECURSE ${notices})
file(READ ${PROJECT_SOURCE_DIR}/packaging/windows/README-windows.txt text)
secmodule_write_text(${notices}/README-windows.txt "${text}" CRLF)
file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright text)
secmodule_write_text(${notices}/COPYRIGHT.txt "${text}" CRLF)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/windows/README-windows.txt ${PROJECT_SOURCE_DIR}/packaging/copyright)
set(referenced "")
foreach(notice IN ITEMS "OpenSSL;libssl-dev" "mingw-w64;mingw-w64-i686-dev" "gcc-runtime;g++-mingw-w64-i686-posix"
                        "CLI11;libcli11-dev" "fmt;libfmt-dev" "nlohmann-json;nlohmann-json3-dev")
  list(GET notice 0 name)
  list(GET notice 1 package)
  secmodule_copy_notice(${package} ${notices}/licenses/${name}.txt CRLF)
  secmodule_read_notice(text ${package})
  secmodule_common_licenses(names "${text}")
  list(APPEND referenced ${names})
endforeach()
list(REMOVE_DUPLICATES referenced)
foreach(name IN LISTS referenced)
  file(READ /usr/share/common-licenses/${name} text)
  secmodule_write_text(${notices}/licenses/common-licenses/${name}.txt "${text}" CRLF)
endforeach()
install(FILES ${notices}/README-windows.txt ${notices}/COPYRIGHT.txt DESTINATION . COMPONENT windows)
install(DIRECTORY ${notices}/licenses DESTINATION . COMPONENT windows)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME secmodule)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "secmodule")
set(CPACK_PACKAGE_FILE_NAME secmodule-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Without their debugging information the two programs shrink from tens of
# megabytes to a few.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL windows)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
