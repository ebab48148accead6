# The notices the packages carry: the project's own copyright statement
# (packaging/copyright) and the notices of the other projects' code a
# package contains, compiled in or linked statically. Those are taken at
# configure time from the copyright files of the Debian packages that
# provided the code on the build machine, /usr/share/doc/PACKAGE/copyright,
# so that they always match the versions built with.
#
#   secmodule_notice_text(OUT "Name" debian-package)   the notice, with a heading
#   secmodule_copy_notice(debian-package FILE [CRLF])  the notice alone, to FILE
#
# A copyright file that is missing (a machine that is not Debian) is a
# warning, and the package lacks that notice; packaging/deb/deb_test.sh and
# tests/win32/check_package.cmake fail on such a package.

set(SECMODULE_NOTICE_SOURCE /usr/share/doc)

# The copyright file of `package`, or "" with a warning.
function(secmodule_read_notice out package)
  set(file ${SECMODULE_NOTICE_SOURCE}/${package}/copyright)
  if(NOT EXISTS ${file})
    message(WARNING "${file} is missing: the packages will lack the notice of ${package}")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(READ ${file} text)
  set(${out} "${text}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endfunction()

function(secmodule_notice_text out name package)
  secmodule_read_notice(text ${package})
  if(text STREQUAL "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(rule "------------------------------------------------------------------------")
  set(${out} "${rule}\n${name} (the copyright file of the Debian package ${package})\n${rule}\n\n${text}\n"
      PARENT_SCOPE)
endfunction()

# Writes `text` to `file`, with CRLF line ends when asked (the files of the
# Windows package, for Notepad and the like).
function(secmodule_write_text file text)
  if(ARGN STREQUAL "CRLF")
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  file(WRITE ${file} "${text}")
endfunction()

function(secmodule_copy_notice package file)
  secmodule_read_notice(text ${package})
  if(NOT text STREQUAL "")
    secmodule_write_text(${file} "${text}" ${ARGN})
  endif()
endfunction()

# The licence texts in /usr/share/common-licenses that `text` refers to,
# for a package whose users have no such directory.
function(secmodule_common_licenses out text)
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]" refs "${text}")
  set(names "")
  foreach(ref IN LISTS refs)
    # GPL, LGPL name the newest version by a link: one file per text.
    get_filename_component(real ${ref} REALPATH)
    get_filename_component(name ${real} NAME)
    if(EXISTS ${real})
      list(APPEND names ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()
