# Module boundary: the export table against the header, load and unload of the module, and the
# record layouts hosts and the retain file depend on.
if(WIN32)
  set(exports_format pe)
  set(exports_tool ${CMAKE_OBJDUMP})
  set(module_file $<TARGET_FILE_NAME:control_module>)  # found beside the test executable
  set(def_dir ${CMAKE_BINARY_DIR}/modules)
else()
  set(exports_format elf)
  set(exports_tool ${CMAKE_NM})
  set(module_file $<TARGET_FILE:control_module>)
endif()

# Runs on the build host (nm / objdump of the cross binutils), not under the emulator.
# On Windows also the module definition file beside each DLL.
add_test(NAME module_exports
  COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:control_module>
    -DHEADER=${CMAKE_SOURCE_DIR}/include/control_module.h
    -DPROGRAM_HEADER=${CMAKE_SOURCE_DIR}/application/wave_program.h
    -DFORMAT=${exports_format} -DTOOL=${exports_tool}
    $<$<BOOL:${WIN32}>:-DDEF=${def_dir}/control_module.def>
    $<$<BOOL:${WIN32}>:-DWINDOWS_VERSION=${METRONOME_WINDOWS_VERSION}>
    -P ${CMAKE_CURRENT_SOURCE_DIR}/exports_test.cmake)

# The example modules: the same runtime exports, their own program's names in place of the
# carried application's, and on Windows the same self-contained import table.
set(example_modules
  control_module_pydemo:${CMAKE_SOURCE_DIR}/application/examples/pydemo/pydemo_program.h
  control_module_counter:${CMAKE_SOURCE_DIR}/application/examples/counter/counter_program.h)
foreach(example IN LISTS example_modules)
  string(REPLACE ":" ";" parts ${example})
  list(GET parts 0 target)
  list(GET parts 1 program_header)
  add_test(NAME ${target}_exports
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${target}>
      -DHEADER=${CMAKE_SOURCE_DIR}/include/control_module.h
      -DPROGRAM_HEADER=${program_header}
      -DFORMAT=${exports_format} -DTOOL=${exports_tool}
      $<$<BOOL:${WIN32}>:-DDEF=${def_dir}/${target}.def>
      $<$<BOOL:${WIN32}>:-DWINDOWS_VERSION=${METRONOME_WINDOWS_VERSION}>
      -P ${CMAKE_CURRENT_SOURCE_DIR}/exports_test.cmake)
endforeach()

# Black-box: loads the module at run time, so it does not link it.
metronome_test(module_load_test SOURCES exports_test.cpp layout_test.cpp LIBS ${CMAKE_DL_LIBS})
add_dependencies(module_load_test control_module)
# The carried application's records, whose layouts the module's cells have.
target_include_directories(module_load_test PRIVATE ${CMAKE_SOURCE_DIR}/application)
target_compile_definitions(module_load_test PRIVATE METRONOME_MODULE_FILE="${module_file}")
if(NOT WIN32)
  # The lock interposers must be visible to the module's symbol lookups.
  set_target_properties(module_load_test PROPERTIES ENABLE_EXPORTS ON)
endif()

# A null pointer to every exported call that takes one, on the counter module.
metronome_hostile_test(exports_hostile_test)
