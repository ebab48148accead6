# Reads secmodule.dll with objdump and checks what applications and other
# processes see of it:
#   * the export table holds exactly the names of secmodule.def, undecorated,
#     each with the .def's ordinal;
#   * the data section TARNO012 is 260 bytes and marked shared;
#   * the DLL imports only system DLLs (the runtime is linked in).
#
# Usage: cmake -DOBJDUMP=<objdump> -DDLL=<secmodule.dll> -DDEF=<secmodule.def>
#              -P check_dll.cmake
foreach(var OBJDUMP DLL DEF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_dll: ${var} is not set")
  endif()
endforeach()

# What the .def promises: "NAME @ordinal" lines.
file(STRINGS ${DEF} def_lines REGEX "^[ \t]+SM_[A-Za-z]+[ \t]+@[0-9]+")
set(expected "")
foreach(line IN LISTS def_lines)
  string(REGEX MATCH "(SM_[A-Za-z]+)[ \t]+@([0-9]+)" _ "${line}")
  list(APPEND expected "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
endforeach()
list(LENGTH expected expected_count)
if(NOT expected_count EQUAL 63)
  message(FATAL_ERROR "check_dll: ${DEF} lists ${expected_count} exports, not 63")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE private RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_dll: ${OBJDUMP} -p ${DLL} failed")
endif()
set(faults "")

# The export table. objdump lists the name pointer table as
# "[index] name", the index counted from the ordinal base.
string(REGEX MATCH "Ordinal Base[ \t]+([0-9]+)" _ "${private}")
set(base "${CMAKE_MATCH_1}")
if(base STREQUAL "")
  message(FATAL_ERROR "check_dll: ${DLL} has no export table")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" names_block "${private}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" name_lines "${names_block}")
set(actual "")
foreach(line IN LISTS name_lines)
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)$" _ "${line}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND actual "${ordinal}=${CMAKE_MATCH_2}")
endforeach()
list(SORT expected)
list(SORT actual)
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
list(LENGTH actual actual_count)
if(missing OR extra OR NOT actual_count EQUAL expected_count)
  list(APPEND faults "exports (ordinal=name) missing: ${missing}; not in the .def: ${extra}; ${actual_count} exported")
endif()

# Imports: system DLLs only.
include(${CMAKE_CURRENT_LIST_DIR}/pe_imports.cmake)
secmodule_pe_imports(${OBJDUMP} ${DLL} "" imports faults)

# The shared data section.
execute_process(COMMAND ${OBJDUMP} -h ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_dll: ${OBJDUMP} -h ${DLL} failed")
endif()
if(NOT headers MATCHES "[0-9]+ TARNO012 +([0-9a-f]+) [^\n]*\n([^\n]*)")
  list(APPEND faults "no section TARNO012")
else()
  set(size "${CMAKE_MATCH_1}")
  set(flags "${CMAKE_MATCH_2}")
  if(NOT size STREQUAL "00000104")
    list(APPEND faults "section TARNO012 is 0x${size} bytes, not 260 (0x104)")
  endif()
  if(NOT flags MATCHES "SHARED")
    list(APPEND faults "section TARNO012 is not shared:${flags}")
  endif()
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "check_dll: ${DLL}:\n  ${text}")
endif()
message(STATUS "check_dll: ${actual_count} exports with their ordinals, TARNO012 shared, imports: ${imports}")
