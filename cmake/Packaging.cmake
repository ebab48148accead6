# Debian packages with CPack, one per install component (cmake/Install.cmake):
#   cpack -G DEB --config build/default/CPackConfig.cmake
# gives libsecmodule1, libsecmodule-dev and secmodule-tools. Dependencies on
# other packages come from the binaries (dpkg-shlibdeps); those between the
# three are exact versions. Findings of lintian: docs/packaging.md.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME secmodule)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "secmodule")
set(CPACK_PACKAGE_CONTACT "secmodule maintainers <secmodule-maintainers@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL libsecmodule1 libsecmodule-dev secmodule-tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# smtool needs libsecmodule.so.1 from this build, not from an installed package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/api)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file for the library package, so that packages built against it
# depend on libsecmodule1 (>= this version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(exact "(= ${PROJECT_VERSION}-1)")

set(CPACK_DEBIAN_LIBSECMODULE1_PACKAGE_NAME libsecmodule1)
set(CPACK_DEBIAN_LIBSECMODULE1_PACKAGE_SECTION libs)
# The ldconfig trigger Debian asks of a shared library package.
set(CPACK_DEBIAN_LIBSECMODULE1_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/deb/triggers)
set(CPACK_COMPONENT_LIBSECMODULE1_DESCRIPTION
  "client library of the secmodule USB cryptographic token\nlibsecmodule.so.1 frames the SM_ calls of applications for the token and\nreaches it through a device service; also the PKCS#11 module over it.")

set(CPACK_DEBIAN_LIBSECMODULE-DEV_PACKAGE_NAME libsecmodule-dev)
set(CPACK_DEBIAN_LIBSECMODULE-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBSECMODULE-DEV_PACKAGE_DEPENDS "libsecmodule1 ${exact}")
set(CPACK_COMPONENT_LIBSECMODULE-DEV_DESCRIPTION
  "development files of the secmodule token library\nThe public headers, the libsecmodule.so link, the CMake package\n(find_package(secmodule)) and secmodule.pc for pkg-config.")

set(CPACK_DEBIAN_SECMODULE-TOOLS_PACKAGE_NAME secmodule-tools)
set(CPACK_DEBIAN_SECMODULE-TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SECMODULE-TOOLS_PACKAGE_DEPENDS "libsecmodule1 ${exact}")
set(CPACK_DEBIAN_SECMODULE-TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/deb/postinst)
set(CPACK_COMPONENT_SECMODULE-TOOLS_DESCRIPTION
  "command-line tool and soft token for the secmodule token\nsmtool drives the token from the command line; smtokend is a soft token\nthat serves the library without hardware, with a systemd unit.")

# Each package's Debian changelog (one entry per version).
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(package IN LISTS CPACK_COMPONENTS_ALL)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.Debian
    "${package} (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n"
    "  * Packaged with CPack from the secmodule build.\n\n"
    " -- ${CPACK_PACKAGE_CONTACT}  ${changelog_date}\n")
  execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.Debian)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endforeach()

include(CPack)
