# exports_test.cmake - the module exports exactly the names that the public header declares.
#
# Run as a script: cmake -DMODULE=<module file> -DHEADER=<control_module.h> -DFORMAT=elf|pe
#   -DTOOL=<nm for elf, objdump for pe> [-DPROGRAM_HEADER=<program header>] -P exports_test.cmake
# A module built around another application (the examples) gives its program header: its
# CM_EXTERN names replace those of the carried application, which the public header declares
# inside "#ifndef CM_OTHER_APPLICATION".
# Reads every name declared with CM_EXTERN in the header and the dynamic export table of the
# built module, and fails when a declared name is not exported, when anything else is exported
# (library blocks, standard functions, the module constructor, internal helpers, C++ names), or
# when a name carries a decoration (a leading underscore or @N on Windows). On Windows it also
# fails when the DLL imports anything but Windows system DLLs, since the module must load on a
# machine that has no compiler runtime.

# Registered by exports.cmake; it is a script, never included as a suite file.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  message(FATAL_ERROR "exports_test.cmake runs as a script: cmake -P exports_test.cmake")
endif()

foreach(var MODULE HEADER FORMAT TOOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "exports_test: ${var} is not set")
  endif()
endforeach()

# ---- Names declared in the header ---------------------------------------------------------
# With a program header, the carried application's block of the public header is left out:
# depth counts the preprocessor conditionals open inside that block.
file(STRINGS ${HEADER} header_lines REGEX "^(CM_EXTERN |#if|#endif)")
set(program_lines "")
if(DEFINED PROGRAM_HEADER)
  file(STRINGS ${PROGRAM_HEADER} program_lines REGEX "^CM_EXTERN ")
endif()
set(declared "")
set(skip_depth 0)
foreach(line IN LISTS header_lines program_lines)
  if(skip_depth GREATER 0)
    if(line MATCHES "^#if")
      math(EXPR skip_depth "${skip_depth} + 1")
    elseif(line MATCHES "^#endif")
      math(EXPR skip_depth "${skip_depth} - 1")
    endif()
    continue()
  endif()
  if(line MATCHES "^#ifndef CM_OTHER_APPLICATION")
    if(DEFINED PROGRAM_HEADER)
      set(skip_depth 1)
    endif()
    continue()
  endif()
  if(NOT line MATCHES "^CM_EXTERN ")
    continue()
  endif()
  # The declared name is the first identifier followed by "(", "[" or ";".
  if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ ]*[\\(\\[;]")
    message(FATAL_ERROR "exports_test: cannot read the name declared in: ${line}")
  endif()
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
if(DEFINED PROGRAM_HEADER AND NOT skip_depth EQUAL 0)
  message(FATAL_ERROR "exports_test: ${HEADER}: the CM_OTHER_APPLICATION block does not end")
endif()
list(REMOVE_DUPLICATES declared)

# ---- Names exported by the module -----------------------------------------------------------
if(NOT EXISTS ${MODULE})
  message(FATAL_ERROR "exports_test: module ${MODULE} does not exist")
endif()
if(FORMAT STREQUAL "elf")
  execute_process(COMMAND ${TOOL} -D --defined-only ${MODULE}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
else()
  execute_process(COMMAND ${TOOL} -p ${MODULE}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exports_test: ${TOOL} failed on ${MODULE} (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" listing_lines "${listing}")

set(exported "")
set(imported_dlls "")
set(in_name_table FALSE)
foreach(line IN LISTS listing_lines)
  if(FORMAT STREQUAL "elf")
    # "<address> <type> <name>"; versioned names carry @VERSION, which is not part of the name.
    # AddressSanitizer adds one __odr_asan.<name> marker per exported variable; they are the
    # instrumentation's, not the module's.
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ @]+)")
      set(name ${CMAKE_MATCH_1})
      if(NOT name MATCHES "^__odr_asan[.]")
        list(APPEND exported ${name})
      endif()
    endif()
  else()
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_name_table TRUE)
    elseif(in_name_table AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
      list(APPEND exported "${CMAKE_MATCH_1}")
    elseif(in_name_table AND NOT line MATCHES "^\t")
      set(in_name_table FALSE)
    endif()
    if(line MATCHES "^\tDLL Name: (.+)$")
      list(APPEND imported_dlls "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()

# ---- Comparison -------------------------------------------------------------------------------
set(failures "")
set(missing ${declared})
if(exported)
  list(REMOVE_ITEM missing ${exported})
endif()
if(missing)
  list(JOIN missing " " text)
  string(APPEND failures "declared in the header but not exported: ${text}\n")
endif()

set(extra ${exported})
if(declared)
  list(REMOVE_ITEM extra ${declared})
endif()
if(extra)
  list(JOIN extra " " text)
  string(APPEND failures "exported but not declared in the header: ${text}\n")
endif()

# Names that must never be exported, even if someone declared them: the library blocks and
# standard functions are file-local, so are the constructor, destructor and internal helpers.
set(forbidden_patterns "^TON_" "^R_TRIG_" "^corvane_dll_" "^GetTypeSize$" "^dbgvardsc$"
  "^[A-Z0-9]+__[A-Z0-9]+__[A-Z0-9]+$" "^[A-Z]+_TIME$" "^_Z" "@")
foreach(name IN LISTS exported)
  foreach(pattern IN LISTS forbidden_patterns)
    if(name MATCHES "${pattern}")
      string(APPEND failures "must not be exported: ${name} (matches ${pattern})\n")
    endif()
  endforeach()
endforeach()

if(FORMAT STREQUAL "pe")
  set(system_dll "^(kernel32|msvcrt|winmm|ntdll|user32|advapi32|ucrtbase|api-ms-win-.*)\\.dll$")
  if(NOT imported_dlls)
    string(APPEND failures "no import table found in the objdump listing of ${MODULE}\n")
  endif()
  foreach(dll IN LISTS imported_dlls)
    string(TOLOWER "${dll}" lower)
    if(NOT lower MATCHES "${system_dll}")
      string(APPEND failures "imports ${dll}, expected only Windows system DLLs\n")
    endif()
  endforeach()
endif()

list(LENGTH declared n_declared)
list(LENGTH exported n_exported)
if(failures)
  message(FATAL_ERROR "exports_test: ${MODULE}: headers declare ${n_declared} names, "
    "module exports ${n_exported}.\n${failures}")
endif()
list(JOIN imported_dlls " " dlls)
set(source "the header")
if(DEFINED PROGRAM_HEADER)
  set(source "the header and the program header")
endif()
message(STATUS "exports_test: ${MODULE} exports exactly the ${n_declared} names of ${source}"
  " (imports: ${dlls})")
