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
