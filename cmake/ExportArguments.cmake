# secmodule_export_arguments(NAME HEADER_TEXT OUT): how many 32-bit
# arguments the export NAME takes, counted from its declaration in the
# public header's text. Every argument of an export is 32 bits wide, so the
# count is the stdcall decoration (4 bytes each) and the number a caller
# pushes. Fails the configuration when the header does not declare NAME.
function(secmodule_export_arguments name header_text out)
  if(NOT header_text MATCHES "SM_CALL ${name}\\(([^)]*)\\)")
    message(FATAL_ERROR "secmodule.def names ${name}, which secmodule.h does not declare")
  endif()
  string(REGEX MATCHALL "," commas "${CMAKE_MATCH_1}")
  list(LENGTH commas count)
  math(EXPR count "${count} + 1")
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# secmodule_exports(DEF HEADER NAMES ORDINALS ARGUMENTS): the exports that
# the .def file DEF lists, as three lists of the same length: each name, its
# ordinal, and its number of 32-bit arguments counted from the public header
# HEADER. Both files become configure dependencies.
function(secmodule_exports def header names_out ordinals_out arguments_out)
  file(READ ${header} header_text)
  file(STRINGS ${def} def_lines REGEX "^[ \t]+SM_[A-Za-z]+[ \t]+@[0-9]+")
  set(names "")
  set(ordinals "")
  set(arguments "")
  foreach(line IN LISTS def_lines)
    string(REGEX MATCH "(SM_[A-Za-z]+)[ \t]+@([0-9]+)" _ "${line}")
    set(name ${CMAKE_MATCH_1})
    list(APPEND names ${name})
    list(APPEND ordinals ${CMAKE_MATCH_2})
    secmodule_export_arguments(${name} "${header_text}" count)
    list(APPEND arguments ${count})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def} ${header})
  set(${names_out} ${names} PARENT_SCOPE)
  set(${ordinals_out} ${ordinals} PARENT_SCOPE)
  set(${arguments_out} ${arguments} PARENT_SCOPE)
endfunction()
