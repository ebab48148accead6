# Install rules (Linux): the library with its SONAME link, the public headers,
# the CMake package (find_package(secmodule CONFIG) -> secmodule::secmodule),
# secmodule.pc, smtool, smtokend and the PKCS#11 module. Each file belongs to
# one install component, which CPack turns into one Debian package:
#   libsecmodule1     libsecmodule.so.1*, the PKCS#11 module and its
#                     p11-kit module file
#   libsecmodule-dev  headers, libsecmodule.so, CMake package, secmodule.pc
#   secmodule-tools   smtool, smtokend, their man pages and bash completion,
#                     the systemd unit
include(CMakePackageConfigHelpers)

set(SECMODULE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/secmodule)

install(TARGETS secmodule EXPORT secmodule-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libsecmodule1
          NAMELINK_COMPONENT libsecmodule-dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/secmodule
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libsecmodule-dev)
install(EXPORT secmodule-targets NAMESPACE secmodule::
  DESTINATION ${SECMODULE_CMAKE_DIR} COMPONENT libsecmodule-dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/secmodule-config.cmake.in
  ${PROJECT_BINARY_DIR}/secmodule-config.cmake INSTALL_DESTINATION ${SECMODULE_CMAKE_DIR})
# The SONAME changes with the major version, and so does compatibility.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/secmodule-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/secmodule-config.cmake ${PROJECT_BINARY_DIR}/secmodule-config-version.cmake
  DESTINATION ${SECMODULE_CMAKE_DIR} COMPONENT libsecmodule-dev)

# secmodule.pc finds its prefix from its own place (${pcfiledir}), so the same
# file serves `cmake --install --prefix` into any directory and the package.
file(RELATIVE_PATH SECMODULE_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" SECMODULE_PC_PREFIX "${SECMODULE_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/secmodule.pc.in ${PROJECT_BINARY_DIR}/secmodule.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/secmodule.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT libsecmodule-dev)

if(TARGET secmodule-pkcs11)
  # Where p11-kit and other PKCS#11 users look for modules.
  install(TARGETS secmodule-pkcs11
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkcs11 COMPONENT libsecmodule1 NAMELINK_SKIP)
  # Its p11-kit module file, by which p11-kit's users find it without being
  # given its path. It names the module by its installed path, known only at
  # install time (the package's prefix is not the build's), so the install
  # writes it before installing it.
  set(p11kit_module_file ${PROJECT_BINARY_DIR}/packaging/p11-kit/secmodule.module)
  install(CODE "
    set(SECMODULE_PKCS11_MODULE
      \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkcs11/$<TARGET_FILE_NAME:secmodule-pkcs11>\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/p11-kit/secmodule.module.in\"
      \"${p11kit_module_file}\" @ONLY)"
    COMPONENT libsecmodule1)
  install(FILES ${p11kit_module_file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/p11-kit/modules COMPONENT libsecmodule1)
endif()
if(TARGET smtool)
  install(TARGETS smtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT secmodule-tools)
endif()
if(TARGET smtokend)
  install(TARGETS smtokend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT secmodule-tools)
endif()
if(TARGET smtokend)
  # The unit names /usr/bin/smtokend, the packaged path; an install under
  # another prefix overrides ExecStart (docs/soft-token.md).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/smtokend.service
    DESTINATION lib/systemd/system COMPONENT secmodule-tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/secmodule.sysusers
    DESTINATION lib/sysusers.d RENAME secmodule.conf COMPONENT secmodule-tools)
endif()

# The man pages and bash completions, made from each tool's own command
# line by the build (tools/clidoc); man pages compressed as Debian wants them.
foreach(tool IN ITEMS smtool smtokend)
  if(TARGET ${tool}_docs_files)
    install(FILES ${PROJECT_BINARY_DIR}/man/${tool}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT secmodule-tools)
    install(FILES ${PROJECT_BINARY_DIR}/completions/${tool}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT secmodule-tools)
  endif()
endforeach()

include(${PROJECT_SOURCE_DIR}/cmake/Packaging.cmake)
