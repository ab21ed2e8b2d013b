# exports_test.cmake - the module exports exactly the names that the public header declares.
#
# Run as a script: cmake -DMODULE=<module file> -DHEADER=<control_module.h>
#   -DPROGRAM_HEADER=<the application's program header> -DFORMAT=elf|pe
#   -DTOOL=<nm for elf, objdump for pe> [-DDEF=<.def file>] [-DWINDOWS_VERSION=<major.minor>]
#   -P exports_test.cmake
# The public header declares the runtime's names, the program header of the module's
# application those of its program (records, POU functions, instance).
# Reads every name declared with CM_EXTERN in both headers and the dynamic export table of the
# built module, and fails when a declared name is not exported, when anything else is exported
# (library blocks, standard functions, the module constructor, internal helpers, C++ names), or
# when a name carries a decoration (a leading underscore or @N on Windows). On Windows it also
# fails when the DLL imports anything but Windows system DLLs, since the module must load on a
# machine that has no compiler runtime, or imports LoadLibrary, which only code run by its load
# and unload inside the loader lock would call (GCC's unwind-frame registration). FreeLibrary and
# FreeLibraryAndExitThread are the module's own: each of its threads gives back, as it ends, the
# reference to the module that keeps the code mapped while it runs. With DEF, the module definition
# file beside the DLL must list exactly the exported names, the variables marked DATA (an MSVC
# import library made from it would otherwise give a variable a code stub) and no name hidden
# (NONAME, PRIVATE). With WINDOWS_VERSION, the PE header must claim that OS and subsystem version
# (the oldest Windows that has every call the module imports) rather than the linker's 4.0.

# Registered by exports.cmake; it is a script, never included as a suite file.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  message(FATAL_ERROR "exports_test.cmake runs as a script: cmake -P exports_test.cmake")
endif()

foreach(var MODULE HEADER PROGRAM_HEADER FORMAT TOOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "exports_test: ${var} is not set")
  endif()
endforeach()

# ---- Names declared in the header ---------------------------------------------------------
# The public header's (the runtime's) and the program header's (the application's).
file(STRINGS ${HEADER} header_lines REGEX "^CM_EXTERN ")
file(STRINGS ${PROGRAM_HEADER} program_lines REGEX "^CM_EXTERN ")
set(declared "")
set(unmarked_functions "")
set(declared_variables "")
foreach(line IN LISTS header_lines program_lines)
  # The declared name is the first identifier followed by "(", "[" or ";".
  if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ ]*[\\(\\[;]")
    message(FATAL_ERROR "exports_test: cannot read the name declared in: ${line}")
  endif()
  set(name ${CMAKE_MATCH_1})
  list(APPEND declared ${name})
  if(line MATCHES "^CM_EXTERN extern ")
    list(APPEND declared_variables ${name})
  endif()
  # A function without the calling convention macro is called as stdcall by a host built with
  # stdcall as its default, and corrupts that host's stack at the first call.
  if(NOT line MATCHES "^CM_EXTERN extern " AND NOT line MATCHES " CM_CALL ${name}[ ]*\\(")
    list(APPEND unmarked_functions ${name})
  endif()
endforeach()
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
set(imported_functions "")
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
    elseif(line MATCHES "^\t[0-9a-fA-F]+\t +[0-9]+  ([A-Za-z_][A-Za-z0-9_]*)$")
      list(APPEND imported_functions "${CMAKE_MATCH_1}")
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

if(unmarked_functions)
  list(JOIN unmarked_functions " " text)
  string(APPEND failures "declared without CM_CALL: ${text}\n")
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
  foreach(function IN LISTS imported_functions)
    if(function MATCHES "^LoadLibrary.*$")
      string(APPEND failures "imports ${function}: the module loads no library itself\n")
    endif()
  endforeach()
  # The PE header's OS and subsystem versions: those the imports need (WINDOWS_VERSION, 6.0:
  # SRW locks and CreateWaitableTimerExW are Vista's), not the linker's 4.0.
  if(DEFINED WINDOWS_VERSION)
    foreach(field OSystem Subsystem)
      if(listing MATCHES "Major${field}Version[ \t]+([0-9]+)[\r\n]+Minor${field}Version[ \t]+([0-9]+)")
        set(pe_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
        if(NOT pe_version VERSION_EQUAL WINDOWS_VERSION)
          string(APPEND failures
            "the PE header claims ${field} version ${pe_version}, expected ${WINDOWS_VERSION}\n")
        endif()
      else()
        string(APPEND failures "no ${field} version in the objdump listing of ${MODULE}\n")
      endif()
    endforeach()
  endif()
endif()

# ---- The module definition file -------------------------------------------------------------
if(DEFINED DEF)
  if(NOT EXISTS ${DEF})
    string(APPEND failures "no module definition file ${DEF}\n")
  else()
    file(STRINGS ${DEF} def_lines)
    set(def_names "")
    set(in_exports FALSE)
    foreach(line IN LISTS def_lines)
      if(line MATCHES "^EXPORTS")
        set(in_exports TRUE)
      elseif(in_exports AND line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ ]*(@[ ]*[0-9]+)?(.*)$")
        set(def_name ${CMAKE_MATCH_1})
        set(def_rest "${CMAKE_MATCH_3}")
        list(APPEND def_names ${def_name})
        if(def_rest MATCHES "NONAME|PRIVATE")
          string(APPEND failures "${DEF}: ${def_name} is not importable by name (${def_rest})\n")
        endif()
        list(FIND declared_variables ${def_name} variable_index)
        if(variable_index GREATER_EQUAL 0 AND NOT def_rest MATCHES "DATA")
          string(APPEND failures "${DEF}: the variable ${def_name} is not marked DATA\n")
        elseif(variable_index LESS 0 AND def_rest MATCHES "DATA")
          string(APPEND failures "${DEF}: the function ${def_name} is marked DATA\n")
        endif()
      elseif(in_exports AND NOT line STREQUAL "")
        string(APPEND failures "${DEF}: cannot read the line: ${line}\n")
      endif()
    endforeach()
    set(def_missing ${exported})
    if(def_names)
      list(REMOVE_ITEM def_missing ${def_names})
    endif()
    set(def_extra ${def_names})
    if(exported)
      list(REMOVE_ITEM def_extra ${exported})
    endif()
    if(def_missing)
      list(JOIN def_missing " " text)
      string(APPEND failures "${DEF}: exported but not listed: ${text}\n")
    endif()
    if(def_extra)
      list(JOIN def_extra " " text)
      string(APPEND failures "${DEF}: listed but not exported: ${text}\n")
    endif()
  endif()
endif()

list(LENGTH declared n_declared)
list(LENGTH exported n_exported)
if(failures)
  message(FATAL_ERROR "exports_test: ${MODULE}: headers declare ${n_declared} names, "
    "module exports ${n_exported}.\n${failures}")
endif()
list(JOIN imported_dlls " " dlls)
set(source "the header and the program header")
set(def_note "")
if(DEFINED DEF)
  get_filename_component(def_file ${DEF} NAME)
  set(def_note ", listed alike in ${def_file}")
endif()
set(version_note "")
if(DEFINED WINDOWS_VERSION)
  set(version_note "; Windows ${WINDOWS_VERSION}")
endif()
message(STATUS "exports_test: ${MODULE} exports exactly the ${n_declared} names of ${source}"
  "${def_note} (imports: ${dlls}${version_note})")
