# The layers of src/ look only down. Each folder may include its own
# headers and those of the folders listed for it; the public header
# (secmodule/) is open to all. Order, lowest first:
#   base < devsvc < platform < device < module < services < symmetric, pki < api
# services sits below symmetric: the key-encryption keys are stored through
# the non-volatile memory operations. symmetric and pki do not see each
# other. Above module, the device is reached only through SecModule: no
# folder above it includes device/, platform/ or devsvc/.
#
# The operating system is reached only through platform/ (and the socket
# helpers of devsvc/, which the library's POSIX backend uses): device/ and
# every folder above it include no OS header, POSIX or Windows, so that the
# same sources build for every platform backend.
#
# Usage: cmake -DROOT_DIR=<top of the tree> -P layer_check.cmake
# Fails naming every file and include that breaks the rule.
if(NOT DEFINED ROOT_DIR)
  message(FATAL_ERROR "layer check: ROOT_DIR is not set")
endif()
set(SOURCE_DIR ${ROOT_DIR}/src)

set(below_base "")
set(below_devsvc base)
set(below_platform base devsvc)
set(below_device base devsvc platform)
set(below_module base devsvc platform device)
set(below_services base module)
set(below_symmetric base module services)
set(below_pki base module)
set(below_api base module services symmetric pki)

# Folders that may include OS headers; every other one may not.
set(os_folders base devsvc platform)
# System headers that belong to an operating system rather than to C or C++.
set(os_header_regex "^(unistd|fcntl|poll|pthread|dlfcn|signal|errno|termios|netdb|spawn|semaphore|windows|winbase|windef|winnt|winioctl|winsock2?|ws2tcpip|io|process|processthreadsapi|synchapi|handleapi|ioapiset|libloaderapi)\\.h$|^(cerrno|csignal)$|^(sys|linux|asm|netinet|arpa|mach|ddk)/")

file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
set(faults "")
set(files_read 0)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${folder})
    continue()
  endif()
  if(NOT DEFINED below_${folder})
    list(APPEND faults "src/${folder}/ has no place in the layer order")
    continue()
  endif()
  set(allowed ${folder} ${below_${folder}} secmodule)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(source IN LISTS sources)
    math(EXPR files_read "${files_read} + 1")
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
      string(FIND "${included}" "/" slash)
      if(slash EQUAL -1)
        list(APPEND faults "src/${source} includes \"${included}\" without its folder")
        continue()
      endif()
      string(SUBSTRING "${included}" 0 ${slash} target)
      list(FIND allowed ${target} found)
      if(found EQUAL -1)
        list(APPEND faults "src/${source} includes ${included}: ${folder}/ may not include ${target}/")
      endif()
    endforeach()
    list(FIND os_folders ${folder} os_allowed)
    if(os_allowed EQUAL -1)
      file(STRINGS ${SOURCE_DIR}/${source} system_includes REGEX "^[ \t]*#[ \t]*include[ \t]*<[^>]+>")
      foreach(line IN LISTS system_includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>.*$" "\\1" included "${line}")
        string(TOLOWER "${included}" lowered)
        if(lowered MATCHES "${os_header_regex}")
          list(APPEND faults "src/${source} includes <${included}>: ${folder}/ may not include OS headers")
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

if(files_read EQUAL 0)
  message(FATAL_ERROR "layer check: no sources under ${SOURCE_DIR}")
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "layer check: includes that look up or sideways, or reach the OS:\n  ${text}")
endif()
message(STATUS "layer check: ${files_read} files, every include looks down and none above platform/ reaches the OS")
