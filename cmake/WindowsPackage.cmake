# The package for Windows users (win32 preset): one ZIP made by
#   cpack -G ZIP --config build/win32/CPackConfig.cmake
# holding secmodule.dll, smtool.exe and the PKCS#11 module
# secmodule-pkcs11.dll (bin/), the import libraries
# secmodule.lib for MSVC and libsecmodule.dll.a for mingw (lib/), the public
# headers (include/secmodule/) and README-windows.txt, under one folder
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
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README-windows.txt DESTINATION . COMPONENT windows)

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
