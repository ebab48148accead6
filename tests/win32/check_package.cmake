# Builds the package for Windows users with cpack -G ZIP and checks it:
#   * the ZIP holds exactly the files below, under secmodule-VERSION-win32/;
#   * secmodule.dll, smtool.exe and secmodule-pkcs11.dll import only system
#     DLLs (and the last two secmodule.dll): no mingw runtime or OpenSSL DLL
#     is needed beside them;
#   * all three are stripped (no debugging sections).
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
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "/$")  # directories
    list(APPEND files ${entry})
  endif()
endforeach()
list(SORT files)
set(expected
  ${top}/README-windows.txt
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

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "check_package:\n  ${text}")
endif()
list(JOIN files "\n  " text)
message(STATUS "check_package: ${zip}\n  ${text}")
