# Which headers each folder of the tree may include.
#
# An include is named by its first folder: a layer of src/ (base/,
# devsvc/, ...), secmodule/ for the public header, token/ and daemon/ for
# the soft token's logic and its daemon, support/ for the tests' support code. Every
# folder the tree builds has a rule below, or is named as unchecked; a
# folder the project builds with no rule is itself a fault.
#
# src/: the layers look only down. Each folder may include its own headers
# and those of the folders listed for it; the public header (secmodule/) is
# open to all. Order, lowest first:
#   base < devsvc < platform < device < module < services < symmetric, pki < api
# services sits below symmetric: the key-encryption keys are stored through
# the non-volatile memory operations. symmetric and pki do not see each
# other. Above module, the device is reached only through SecModule: no
# folder above it includes device/, platform/ or devsvc/. Every include of
# src/ names its folder.
#
# The operating system is reached only through platform/ (and the socket
# helpers of devsvc/, which the library's POSIX backend uses): device/ and
# every folder above it include no OS header, POSIX or Windows, so that the
# same sources build for every platform backend. A backend is a folder
# inside platform/ and is checked as platform/, whatever it is called.
#
# Beside src/, the programs and modules built on the library stand on the
# lowest layers only, and never on the library's platform backend, which is
# the library's own choice: the conventions of the transport (wire format,
# device directory, socket names, peer credentials, named events) are
# devsvc/'s. A header named without a folder lies beside the including file
# or at the top of its folder (or in a folder its rule adds). These folders
# are programs for one system each, or keep each system in a file of its
# own, so they may include OS headers.
#
# tests/ is not checked: a test reaches into whichever layer it tests, and
# its support code stands in for the device and the OS beneath the library.
#
# Usage: cmake -DROOT_DIR=<top of the tree> -P layer_check.cmake
# Fails naming every file and include that breaks a rule.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ROOT_DIR)
  message(FATAL_ERROR "layer check: ROOT_DIR is not set")
endif()

# The layers of src/, lowest first, and the ones each may include.
set(layers base devsvc platform device module services symmetric pki api)
set(below_base "")
set(below_devsvc base)
set(below_platform base devsvc)
set(below_device base devsvc platform)
set(below_module base devsvc platform device)
set(below_services base module)
set(below_symmetric base module services)
set(below_pki base module)
set(below_api base module services symmetric pki)

# Folders of src/ that may include OS headers; every other one may not.
set(os_folders base devsvc platform)
# System headers that belong to an operating system rather than to C or C++.
set(os_header_regex "^(unistd|fcntl|poll|pthread|dlfcn|signal|errno|termios|netdb|spawn|semaphore|windows|winbase|windef|winnt|winioctl|winsock2?|ws2tcpip|io|process|processthreadsapi|synchapi|handleapi|ioapiset|libloaderapi)\\.h$|^(cerrno|csignal)$|^(sys|linux|asm|netinet|arpa|mach|ddk)/")

# The folders beside src/, each with the include folders it may use.
# include/: the public header, which an application compiles, names only
# itself.
set(may_include secmodule)
# softtoken/token/: the token's logic, under the daemon: the command table
# and byte order from base/, nothing of the transport.
set(may_softtoken_token token base)
# softtoken/daemon/: serves the token over the device-service transport.
set(may_softtoken_daemon daemon token base devsvc)
# pkcs11/: reaches the token only through the public header; its slot
# watcher follows the transport's device directory and socket names.
set(may_pkcs11 secmodule base devsvc)
# tools/: like pkcs11/; smtool's device report reads the transport itself.
# The man page and completion generators (tools/clidoc/) build each tool's
# own command line: smtool's through its headers, smtokend's through
# daemon/command_line.h, which needs nothing of the daemon's else.
set(may_tools secmodule base devsvc daemon)
set(beside_tools tools/smtool)
# wintest/: the Windows driver and the device peers speak the transport;
# the peers run the tests' scripted device and soft token.
set(may_wintest secmodule base devsvc support)
# bench/: the in-process benchmark puts a memory device under the library
# at the platform's device-file seam (platform/device_file.h), so that only
# the library's own work is measured; nothing above platform/. Its scratch
# directories are the tests' private directories (support/private_dir.h).
set(may_bench secmodule base devsvc platform support)
# fuzz/: the fuzzers drive the soft token's parsers and store, smtool's
# argument parser (through its own headers) and the library against a
# hostile device built from the tests' support code.
set(may_fuzz secmodule base devsvc token daemon support)
set(beside_fuzz tools/smtool)
# examples/: programs an application developer reads; like an application,
# they see the public header (and the PKCS#11 header) only.
set(may_examples secmodule)

# Temporary: includes that break a rule today and are on their way out.
# Each entry ("FILE -> FOLDER/") lets one file include one folder until that
# include is gone, and the check fails once the entry excuses nothing, so
# that it is taken out. None is pending.
set(pending_faults)

# The folders of the tree: src/ and softtoken/ by their subfolders (each
# with a rule may_<folder>_<subfolder>), the rest each as a whole.
set(split_folders src softtoken)
set(whole_folders include pkcs11 tools wintest bench fuzz examples)
set(unchecked_folders tests)
set(source_globs *.h *.hpp *.c *.cpp)

set(faults "")
set(pending_used "")

# check_file(<file> <label> <may>...): checks the includes of <file>
# (relative to ROOT_DIR) against the include folders <may>, naming the rule
# <label>/ in each fault. Headers without a folder may lie in the folders of
# the list named by bare_dirs (relative to ROOT_DIR) or beside the file;
# with bare_dirs unset, every include must name its folder. With os_free
# set, no OS header may be included.
function(check_file file label)
  set(allowed ${ARGN})
  get_filename_component(here ${file} DIRECTORY)
  file(STRINGS ${ROOT_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
    string(FIND "${included}" "/" slash)
    if(slash EQUAL -1)
      if(NOT DEFINED bare_dirs)
        list(APPEND faults "${file} includes \"${included}\" without its folder")
        continue()
      endif()
      set(found_beside FALSE)
      foreach(dir IN ITEMS ${here} ${bare_dirs})
        if(EXISTS ${ROOT_DIR}/${dir}/${included})
          set(found_beside TRUE)
        endif()
      endforeach()
      if(NOT found_beside)
        list(JOIN bare_dirs "/, " where)
        list(APPEND faults "${file} includes ${included}, which lies neither beside it nor in ${where}/")
      endif()
      continue()
    endif()
    string(SUBSTRING "${included}" 0 ${slash} target)
    list(FIND allowed ${target} found)
    if(found EQUAL -1)
      list(FIND pending_faults "${file} -> ${target}/" pending)
      if(pending EQUAL -1)
        list(APPEND faults "${file} includes ${included}: ${label}/ may not include ${target}/")
      else()
        list(APPEND pending_used "${file} -> ${target}/")
      endif()
    endif()
  endforeach()
  if(os_free)
    file(STRINGS ${ROOT_DIR}/${file} system_includes REGEX "^[ \t]*#[ \t]*include[ \t]*<[^>]+>")
    foreach(line IN LISTS system_includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>.*$" "\\1" included "${line}")
      string(TOLOWER "${included}" lowered)
      if(lowered MATCHES "${os_header_regex}")
        list(APPEND faults "${file} includes <${included}>: ${label}/ may not include OS headers")
      endif()
    endforeach()
  endif()
  set(faults ${faults} PARENT_SCOPE)
  set(pending_used ${pending_used} PARENT_SCOPE)
endfunction()

# sources_in(<var> <folder>): the sources under <folder>, relative to
# ROOT_DIR; with ONLY_TOP, those directly in it.
function(sources_in var folder)
  set(globs "")
  foreach(glob IN LISTS source_globs)
    list(APPEND globs ${ROOT_DIR}/${folder}/${glob})
  endforeach()
  if(ARGV2 STREQUAL "ONLY_TOP")
    file(GLOB found RELATIVE ${ROOT_DIR} ${globs})
  else()
    file(GLOB_RECURSE found RELATIVE ${ROOT_DIR} ${globs})
  endif()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# The folders checked by their subfolders. A layer of src/ may include its
# own folder, those below it and the public header, and is named by its
# folder alone; OS headers only in os_folders, and every include names its
# folder.
foreach(layer IN LISTS layers)
  set(may_src_${layer} ${layer} ${below_${layer}} secmodule)
endforeach()
foreach(top IN LISTS split_folders)
  set(files_${top} 0)
  file(GLOB folders LIST_DIRECTORIES true RELATIVE ${ROOT_DIR}/${top} ${ROOT_DIR}/${top}/*)
  foreach(folder IN LISTS folders)
    if(NOT IS_DIRECTORY ${ROOT_DIR}/${top}/${folder})
      continue()
    endif()
    if(NOT DEFINED may_${top}_${folder})
      list(APPEND faults "${top}/${folder}/ has no include rule")
      continue()
    endif()
    if(top STREQUAL "src")
      unset(bare_dirs)
      set(label ${folder})
      if(folder IN_LIST os_folders)
        set(os_free FALSE)
      else()
        set(os_free TRUE)
      endif()
    else()
      set(bare_dirs ${top}/${folder})
      set(label ${top}/${folder})
      set(os_free FALSE)
    endif()
    sources_in(sources ${top}/${folder})
    foreach(source IN LISTS sources)
      math(EXPR files_${top} "${files_${top}} + 1")
      check_file(${source} ${label} ${may_${top}_${folder}})
    endforeach()
  endforeach()
endforeach()

# Sources directly in a folder that is checked by its subfolders belong to
# no rule.
foreach(top IN LISTS split_folders)
  sources_in(stray ${top} ONLY_TOP)
  foreach(source IN LISTS stray)
    list(APPEND faults "${source} lies in none of the folders of ${top}/")
  endforeach()
endforeach()

# The folders checked as a whole.
set(os_free FALSE)
foreach(top IN LISTS whole_folders)
  set(bare_dirs ${top} ${beside_${top}})
  set(files_${top} 0)
  sources_in(sources ${top})
  foreach(source IN LISTS sources)
    math(EXPR files_${top} "${files_${top}} + 1")
    check_file(${source} ${top} ${may_${top}})
  endforeach()
endforeach()

# Every folder the project builds has a rule.
file(GLOB tops LIST_DIRECTORIES true RELATIVE ${ROOT_DIR} ${ROOT_DIR}/*)
foreach(top IN LISTS tops)
  if(IS_DIRECTORY ${ROOT_DIR}/${top} AND EXISTS ${ROOT_DIR}/${top}/CMakeLists.txt
     AND NOT top IN_LIST split_folders AND NOT top IN_LIST whole_folders AND NOT top IN_LIST unchecked_folders)
    list(APPEND faults "${top}/ has no include rule")
  endif()
endforeach()

# An entry of pending_faults whose file no longer makes that include is
# done with. (An entry naming a file this tree does not hold is left alone.)
foreach(entry IN LISTS pending_faults)
  string(REGEX REPLACE " -> .*$" "" file "${entry}")
  if(EXISTS ${ROOT_DIR}/${file} AND NOT entry IN_LIST pending_used)
    list(APPEND faults "${entry} excuses nothing any more: take it out of pending_faults")
  endif()
endforeach()

if(files_src EQUAL 0)
  message(FATAL_ERROR "layer check: no sources under ${ROOT_DIR}/src")
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "layer check: includes that look up or sideways, or reach the OS:\n  ${text}")
endif()
set(counts "src/ ${files_src} files, softtoken/ ${files_softtoken}")
foreach(top IN LISTS whole_folders)
  string(APPEND counts ", ${top}/ ${files_${top}}")
endforeach()
list(REMOVE_DUPLICATES pending_used)
if(pending_used)
  list(JOIN pending_used ", " text)
  set(pending_text "; allowed for now: ${text}")
else()
  set(pending_text "")
endif()
message(STATUS "layer check: every include keeps its folder's rule (${counts}; tests/ is not checked) and none above src/platform/ reaches the OS${pending_text}")
