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

# Each package's copyright file: the project's statement, then the notices
# of the other projects' code compiled into its files (cmake/Notices.cmake).
# secmodule-tools builds in the header-only CLI11 and nlohmann-json and the
# templates of fmt's headers. The libraries the packages load at run time
# (OpenSSL's libcrypto, SQLite, fmt, the C++ runtime) come with their own
# packages and copyright files; dpkg-shlibdeps makes them dependencies.
include(${PROJECT_SOURCE_DIR}/cmake/Notices.cmake)
file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright project_copyright)
set(linked_note "\nThe libraries these programs load at run time (OpenSSL's libcrypto, SQLite,\nfmt, the C and C++ runtimes) are packaged on their own, each with its\ncopyright file; this package depends on them. Code of other projects\ncompiled into this package's programs, with its notice as its Debian\npackage states it:\n\n")
set(tools_notices "")
foreach(notice IN ITEMS "CLI11;libcli11-dev" "nlohmann-json;nlohmann-json3-dev" "fmt;libfmt-dev")
  list(GET notice 0 name)
  list(GET notice 1 package)
  secmodule_notice_text(text ${name} ${package})
  string(APPEND tools_notices "${text}")
endforeach()
foreach(package IN LISTS CPACK_COMPONENTS_ALL)
  set(text "${project_copyright}")
  if(package STREQUAL "secmodule-tools")
    string(APPEND text "${linked_note}${tools_notices}")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/${package}/copyright "${text}")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${package}/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/copyright)

include(CPack)
