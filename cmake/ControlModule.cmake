# add_control_module(<name> APP_DIR <dir> SOURCES <application sources...>)
#
# Builds one loadable module from the runtime, the platform layer and one application:
#   <name>           the shared library (lib<name>.so / <name>.dll), hidden visibility; on
#                    Windows with <name>.def beside it and a version resource
#   <name>_testable  the same units as a static library with the platform's test seam,
#                    for white-box tests (only where CONTROL_MODULE_TESTABLE is on: our own tree)
# and writes the row list of the application's debug table, <module file>.rows.tsv, beside
# the module, from the same debug_rows.def that the table is compiled from (when the module is
# built, so that a generated application folder works as well as a written one).
#
# add_st_control_module(<name> SOURCES <file.st...> [INTERVAL <duration>])
#
# Translates Structured Text sources into an application folder in the build tree (with the
# translator METRONOME_TRANSLATOR, a program of the build host) whenever a source changes, and
# builds that folder with add_control_module. INTERVAL is the one task's interval when the
# sources declare no CONFIGURATION (default 100ms).
#
# Include paths hold exactly one application folder, APP_DIR, so that a file missing from it
# stops the build instead of being found in another application. Every unit sees the public
# header, the application seam and APP_DIR; the application's units also see the IEC library,
# the runtime's and the platform's units also the platform interface. Neither side sees the
# other's internal headers. White-box tests that link <name>_testable see all of them.
#
# The same file serves our own tree and an installed one (find_package(ControlModule)): the
# runtime is compiled with each application, since it is sized by the application's settings
# (app_config.h, debug_rows.def), so an installed tree carries its sources, not an archive.
#   CONTROL_MODULE_ROOT         holds runtime/, platform/, application/library/ and
#                               cmake/control_module.rc.in (default: this file's tree)
#   CONTROL_MODULE_INCLUDE_DIR  holds control_module.h (default: <root>/include)
#   CONTROL_MODULE_OUTPUT_DIR   where modules and row lists are written
#                               (default: <build>/modules)
#   CONTROL_MODULE_TESTABLE     also make <name>_testable (default: off)
if(NOT DEFINED CONTROL_MODULE_ROOT)
  get_filename_component(CONTROL_MODULE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
endif()
if(NOT DEFINED CONTROL_MODULE_INCLUDE_DIR)
  set(CONTROL_MODULE_INCLUDE_DIR ${CONTROL_MODULE_ROOT}/include)
endif()
if(NOT DEFINED CONTROL_MODULE_OUTPUT_DIR)
  set(CONTROL_MODULE_OUTPUT_DIR ${CMAKE_BINARY_DIR}/modules)
endif()
set(METRONOME_RUNTIME_SOURCES
  ${CONTROL_MODULE_ROOT}/runtime/plc_main.cpp
  ${CONTROL_MODULE_ROOT}/runtime/cycle_monitor.cpp
  ${CONTROL_MODULE_ROOT}/runtime/tick_align.cpp
  ${CONTROL_MODULE_ROOT}/runtime/log.cpp
  ${CONTROL_MODULE_ROOT}/runtime/retain.cpp
  ${CONTROL_MODULE_ROOT}/runtime/retain_writer.cpp
  ${CONTROL_MODULE_ROOT}/runtime/plc_debugger.cpp
  ${CONTROL_MODULE_ROOT}/runtime/py_ext.cpp)
set(METRONOME_LIBRARY_DIR ${CONTROL_MODULE_ROOT}/application/library)

# The platform layer: the table of calls and what every platform shares, and the platform's file.
if(WIN32)
  set(METRONOME_PLATFORM_SOURCE ${CONTROL_MODULE_ROOT}/platform/calls.cpp
    ${CONTROL_MODULE_ROOT}/platform/win32.cpp)
  set(METRONOME_PLATFORM_LIBS winmm)
else()
  set(METRONOME_PLATFORM_SOURCE ${CONTROL_MODULE_ROOT}/platform/calls.cpp
    ${CONTROL_MODULE_ROOT}/platform/posix.cpp)
  set(METRONOME_PLATFORM_LIBS pthread)
endif()

# The start file of a mingw-w64 DLL (DllMainCRTStartup, which runs the constructors), linked
# alone in place of the compiler's full set of start files.
if(WIN32)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=dllcrt2.o
    OUTPUT_VARIABLE METRONOME_DLL_START_FILE OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${METRONOME_DLL_START_FILE}" OR NOT EXISTS "${METRONOME_DLL_START_FILE}")
    message(FATAL_ERROR "${CMAKE_C_COMPILER} does not know dllcrt2.o")
  endif()
endif()

# The OS and subsystem versions in the PE header of what is built for Windows: 6.0, Vista, the
# oldest Windows with every call the module imports. tests/exports_test.cmake checks the DLLs.
set(METRONOME_WINDOWS_VERSION 6.0)
set(METRONOME_WINDOWS_VERSION_FLAGS -Wl,--major-os-version,6 -Wl,--minor-os-version,0
  -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0)

function(add_control_module name)
  cmake_parse_arguments(M "" "APP_DIR" "SOURCES" ${ARGN})
  set(sources ${M_SOURCES} ${METRONOME_RUNTIME_SOURCES} ${METRONOME_PLATFORM_SOURCE})
  if(NOT M_APP_DIR OR NOT M_SOURCES)
    message(FATAL_ERROR "add_control_module(${name}) needs APP_DIR and SOURCES")
  endif()
  get_filename_component(M_APP_DIR ${M_APP_DIR} ABSOLUTE)
  set(seam_dirs ${CONTROL_MODULE_INCLUDE_DIR} ${CONTROL_MODULE_ROOT}/runtime/seam ${M_APP_DIR})
  # Source properties belong to the calling directory, where both targets below are made.
  set_source_files_properties(${M_SOURCES} PROPERTIES INCLUDE_DIRECTORIES ${METRONOME_LIBRARY_DIR})
  set_source_files_properties(${METRONOME_RUNTIME_SOURCES} ${METRONOME_PLATFORM_SOURCE}
    PROPERTIES INCLUDE_DIRECTORIES ${CONTROL_MODULE_ROOT}/platform)

  add_library(${name} SHARED ${sources})
  target_include_directories(${name} PRIVATE ${seam_dirs})
  target_compile_definitions(${name} PRIVATE CONTROL_MODULE_BUILD)
  # What our own tree sets for every target, set here for the module alone in an integrator's
  # build: C++20, and no exceptions or RTTI (the runtime throws nothing and asks no types).
  target_compile_features(${name} PRIVATE cxx_std_20)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
      $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
  endif()
  # The module's own calls of its exported operations (UnpackVar from the row passes, say, or
  # PLC_GetTime from every LogMessage) go straight to them rather than through the PLT: no host
  # replaces a module's functions. The compiler option covers calls within one source file, the
  # linker's binding those from one file to another.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -fno-semantic-interposition)
    if(NOT WIN32)
      target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions)
    endif()
  endif()
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CONTROL_MODULE_OUTPUT_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${CONTROL_MODULE_OUTPUT_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${CONTROL_MODULE_OUTPUT_DIR})
  target_link_libraries(${name} PRIVATE ${METRONOME_PLATFORM_LIBS})
  # A module whose application leaves out an entry point or a configuration variable fails to
  # link here rather than to load (DLLs resolve every name anyway). Sanitizer and clang builds
  # leave their runtimes' names to the executable, so they skip the check.
  if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT METRONOME_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  if(WIN32)
    # Self-contained DLL: no dependency on the compiler's runtime DLLs; plain cdecl names.
    # <name>.def beside it lists the exports, so that an MSVC host can make its import library.
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++
      -Wl,--kill-at -Wl,--enable-stdcall-fixup
      -Wl,--output-def,${CONTROL_MODULE_OUTPUT_DIR}/${name}.def)
    set_target_properties(${name} PROPERTIES PREFIX "")
    # The DLL's own start file only: GCC's crtbegin.o/crtend.o would register the module's
    # unwind tables with a libgcc DLL the process happens to have loaded (LoadLibraryA at load,
    # FreeLibrary at unload, inside the loader lock). The module throws nothing, so it needs
    # no registered unwind tables.
    target_link_options(${name} PRIVATE -nostartfiles ${METRONOME_DLL_START_FILE})
    # The PE header claims the Windows its imports need: Vista, 6.0 (AcquireSRWLockExclusive,
    # CreateWaitableTimerExW), where the linker would write 4.0.
    target_link_options(${name} PRIVATE ${METRONOME_WINDOWS_VERSION_FLAGS})
    # Version resource with the project version.
    set(MODULE_NAME ${name})
    configure_file(${CONTROL_MODULE_ROOT}/cmake/control_module.rc.in
      ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc @ONLY)
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc)
  endif()

  if(CONTROL_MODULE_TESTABLE)
    add_library(${name}_testable STATIC ${sources})
    target_include_directories(${name}_testable PRIVATE ${seam_dirs} INTERFACE ${seam_dirs}
      ${METRONOME_LIBRARY_DIR} ${CONTROL_MODULE_ROOT}/runtime ${CONTROL_MODULE_ROOT}/platform)
    target_compile_definitions(${name}_testable PUBLIC CM_TEST_SEAM CONTROL_MODULE_STATIC)
    target_link_libraries(${name}_testable PUBLIC ${METRONOME_PLATFORM_LIBS})
  endif()

  # Row list beside the module: row, path, IEC type, type code, retained.
  if(WIN32)
    set(module_file ${name}.dll)
  else()
    set(module_file lib${name}.so)
  endif()
  set(rows ${CONTROL_MODULE_OUTPUT_DIR}/${module_file}.rows.tsv)
  add_custom_command(OUTPUT ${rows}
    COMMAND ${CMAKE_COMMAND} -DDEF=${M_APP_DIR}/debug_rows.def -DOUT=${rows}
      -P ${CONTROL_MODULE_ROOT}/cmake/RowList.cmake
    DEPENDS ${M_APP_DIR}/debug_rows.def ${CONTROL_MODULE_ROOT}/cmake/RowList.cmake
    COMMENT "Row list of ${name}")
  add_custom_target(${name}_rows ALL DEPENDS ${rows})
  add_dependencies(${name} ${name}_rows)
  if(CONTROL_MODULE_TESTABLE)
    add_dependencies(${name}_testable ${name}_rows)
  endif()
  set_target_properties(${name} PROPERTIES METRONOME_ROWS ${rows})
endfunction()

function(add_st_control_module name)
  cmake_parse_arguments(M "" "INTERVAL" "SOURCES" ${ARGN})
  if(NOT METRONOME_TRANSLATOR)
    message(FATAL_ERROR "add_st_control_module: METRONOME_TRANSLATOR names no translator")
  endif()
  if(NOT M_INTERVAL)
    set(M_INTERVAL 100ms)
  endif()
  set(sources "")
  foreach(source IN LISTS M_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    list(APPEND sources ${path})
  endforeach()
  set(app_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_app)
  set(generated ${app_dir}/Config0.cpp ${app_dir}/Res0.cpp)
  add_custom_command(OUTPUT ${generated}
    BYPRODUCTS ${app_dir}/debug_rows.def ${app_dir}/st_program.h ${app_dir}/app_config.h
    COMMAND ${METRONOME_TRANSLATOR} -o ${app_dir} --interval ${M_INTERVAL} ${sources}
    DEPENDS ${sources} ${METRONOME_TRANSLATOR_DEPENDS}
    COMMENT "Translating ${name} from Structured Text")
  # The folder exists at configure time, so that include paths may name it.
  file(MAKE_DIRECTORY ${app_dir})
  add_control_module(${name} APP_DIR ${app_dir} SOURCES ${generated})
  add_custom_target(${name}_translate DEPENDS ${generated})
  add_dependencies(${name}_rows ${name}_translate)
  set_target_properties(${name} PROPERTIES METRONOME_APP_DIR ${app_dir})
endfunction()
