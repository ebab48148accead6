# Builds the package for Windows users with cpack -G ZIP and checks it:
#   * the ZIP holds exactly the files below, under secmodule-VERSION-win32/;
#   * secmodule.dll, smtool.exe and secmodule-pkcs11.dll import only system
#     DLLs (and the last two secmodule.dll): no mingw runtime or OpenSSL DLL
#     is needed beside them;
#   * all three are stripped (no debugging sections);
#   * the text files (README, COPYRIGHT, licenses/) have CRLF line ends;
#   * README-windows.txt's example key handle is one the soft token gives
#     (working keys are numbered from 0x8000).
#
# Usage: cmake -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DOBJDUMP=<objdump>
#              -DVERSION=<version> -DWORK=<scratch directory> -P check_package.cmake
foreach(var CPACK CONFIG OBJDUMP VERSION WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_package: ${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/pe_imports.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CPACK} -G ZIP --config ${CONFIG} -B ${WORK}
  OUTPUT_VARIABLE cpack_out ERROR_VARIABLE cpack_out RESULT_VARIABLE rc)
set(top secmodule-${VERSION}-win32)
set(zip ${WORK}/${top}.zip)
if(NOT rc EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "check_package: cpack failed:\n${cpack_out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_package: cannot list ${zip}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" entries "${listing}")
set(files "")
set(licence_texts "")
foreach(entry IN LISTS entries)
  if(entry MATCHES "^${top}/licenses/common-licenses/[^/]+\\.txt$")
    # The licence texts the notices refer to: which ones follows from them.
    list(APPEND licence_texts ${entry})
  elseif(NOT entry MATCHES "/$")  # directories
    list(APPEND files ${entry})
  endif()
endforeach()
list(SORT files)
set(expected
  ${top}/README-windows.txt
  ${top}/COPYRIGHT.txt
  ${top}/licenses/OpenSSL.txt
  ${top}/licenses/mingw-w64.txt
  ${top}/licenses/gcc-runtime.txt
  ${top}/licenses/CLI11.txt
  ${top}/licenses/fmt.txt
  ${top}/licenses/nlohmann-json.txt
  ${top}/bin/secmodule.dll
  ${top}/bin/secmodule-pkcs11.dll
  ${top}/bin/smtool.exe
  ${top}/include/secmodule/secmodule.h
  ${top}/include/secmodule/secmodule_status.h
  ${top}/lib/libsecmodule.dll.a
  ${top}/lib/secmodule.lib)
list(SORT expected)

set(faults "")
if(NOT files STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${files})
  set(extra ${files})
  list(REMOVE_ITEM extra ${expected})
  list(APPEND faults "the ZIP lacks: ${missing}; holds besides: ${extra}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_package: cannot unpack ${zip}")
endif()
foreach(image IN ITEMS bin/secmodule.dll bin/smtool.exe bin/secmodule-pkcs11.dll)
  set(path ${WORK}/${top}/${image})
  if(NOT EXISTS ${path})
    continue()
  endif()
  secmodule_pe_imports(${OBJDUMP} ${path} "secmodule.dll" imports faults)
  execute_process(COMMAND ${OBJDUMP} -h ${path} OUTPUT_VARIABLE headers)
  if(headers MATCHES "\\.debug_")
    list(APPEND faults "${image} is not stripped")
  endif()
endforeach()

list(FIND licence_texts ${top}/licenses/common-licenses/Apache-2.0.txt apache)
if(apache EQUAL -1)
  list(APPEND faults "the ZIP lacks OpenSSL's licence, licenses/common-licenses/Apache-2.0.txt")
endif()
foreach(entry IN LISTS files licence_texts)
  if(entry MATCHES "\\.txt$" AND EXISTS ${WORK}/${entry})
    # Read as bytes: file(READ) in text mode drops the CRs.
    file(READ ${WORK}/${entry} bytes HEX)
    string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
    string(REGEX MATCHALL "0a " lf "${bytes}")
    string(REGEX MATCHALL "0d 0a " crlf "${bytes}")
    list(LENGTH lf lf)
    list(LENGTH crlf crlf)
    if(lf EQUAL 0 OR NOT lf EQUAL crlf)
      list(APPEND faults "${entry}: ${lf} line ends, ${crlf} of them CRLF")
    endif()
  endif()
endforeach()
if(EXISTS ${WORK}/${top}/README-windows.txt)
  file(READ ${WORK}/${top}/README-windows.txt text)
  string(REGEX MATCHALL "--key 0x[0-9A-Fa-f]+" keys "${text}")
  if(NOT keys)
    list(APPEND faults "README-windows.txt shows no --key example")
  endif()
  foreach(key IN LISTS keys)
    string(REPLACE "--key " "" key "${key}")
    math(EXPR value "${key}")
    if(value LESS 32768 OR value GREATER 65534)
      list(APPEND faults "README-windows.txt: ${key} is no working-key handle of the soft token (0x8000-0xFFFE)")
    endif()
  endforeach()
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "check_package:\n  ${text}")
endif()
list(JOIN files "\n  " text)
message(STATUS "check_package: ${zip}\n  ${text}")
