# secmodule_pe_imports(OBJDUMP FILE ALLOWED IMPORTS_VAR FAULTS_VAR): the DLLs
# that the PE image FILE imports, read with objdump -p, into IMPORTS_VAR
# (lower case), and into FAULTS_VAR one fault for each that is neither a
# system DLL nor in the list ALLOWED (lower case; may be empty). A mingw
# runtime DLL (libgcc_s_*.dll, libstdc++-6.dll, libwinpthread-1.dll) is such
# a fault: the runtime is meant to be linked in.
function(secmodule_pe_imports objdump file allowed imports_var faults_var)
  set(faults ${${faults_var}})
  execute_process(COMMAND ${objdump} -p ${file} OUTPUT_VARIABLE private RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND faults "${objdump} -p ${file} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${private}")
  set(system_dlls kernel32.dll msvcrt.dll advapi32.dll crypt32.dll user32.dll ws2_32.dll gdi32.dll bcrypt.dll)
  set(imports "")
  foreach(line IN LISTS import_lines)
    string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    list(APPEND imports ${dll})
    list(FIND system_dlls ${dll} found)
    list(FIND allowed ${dll} also)
    if(found EQUAL -1 AND also EQUAL -1)
      get_filename_component(name ${file} NAME)
      list(APPEND faults "${name} imports ${dll}, which is not a system DLL")
    endif()
  endforeach()
  if(NOT imports)
    list(APPEND faults "no import table found in ${file}")
  endif()
  set(${imports_var} ${imports} PARENT_SCOPE)
  set(${faults_var} ${faults} PARENT_SCOPE)
endfunction()
