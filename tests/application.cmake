# The translated application and the IEC library: white-box, against the testable module.
# The library suite compiles the file-local pieces of iec_library.h into its own unit.
metronome_test(application_library_test SOURCES application_library_test.cpp
  LIBS control_module_testable)
metronome_test(application_wave_test SOURCES application_wave_test.cpp
  LIBS control_module_testable)
metronome_test(application_logger_test SOURCES application_logger_test.cpp
  LIBS control_module_testable)
metronome_test(application_table_test SOURCES application_table_test.cpp
  LIBS control_module_testable)
# The row list written beside the module, which hosts read to name the rows.
target_compile_definitions(application_table_test PRIVATE
  "METRONOME_ROWS_FILE=\"$<TARGET_PROPERTY:control_module,METRONOME_ROWS>\"")

# The application seam: each module's include path holds its own application folder and no
# other, and an application folder without a piece the runtime needs (or with a row that does
# not fit its cell) stops the build with the seam's message. Runs on the build host.
set(seam_modules
  control_module:${CMAKE_SOURCE_DIR}/application
  control_module_pydemo:${CMAKE_SOURCE_DIR}/application/examples/pydemo
  control_module_counter:${CMAKE_SOURCE_DIR}/application/examples/counter)
foreach(module IN LISTS seam_modules)
  string(REPLACE ":" ";" parts ${module})
  list(GET parts 0 target)
  list(GET parts 1 app_dir)
  set(probes "")
  if(target STREQUAL "control_module_counter")
    set(probes -DPROBES=ON -DCXX=${CMAKE_CXX_COMPILER} -DLIBRARY_DIR=${METRONOME_LIBRARY_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/app_seam_probes)
  endif()
  add_test(NAME ${target}_app_seam
    COMMAND ${CMAKE_COMMAND} "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,|>"
      -DAPP_DIR=${app_dir} ${probes} -P ${CMAKE_CURRENT_SOURCE_DIR}/app_seam_test.cmake)
endforeach()

# The public header is the runtime's ABI alone: each application's program header, the public
# header and the seam build in any order, and the public header names no application. Runs the
# build host's compilers (the cross compilers in the Windows build).
set(order_modules
  control_module:${CMAKE_SOURCE_DIR}/application:wave_program.h
  control_module_pydemo:${CMAKE_SOURCE_DIR}/application/examples/pydemo:pydemo_program.h
  control_module_counter:${CMAKE_SOURCE_DIR}/application/examples/counter:counter_program.h)
foreach(module IN LISTS order_modules)
  string(REPLACE ":" ";" parts ${module})
  list(GET parts 0 target)
  list(GET parts 1 app_dir)
  list(GET parts 2 program_header)
  add_test(NAME ${target}_include_order
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DCC=${CMAKE_C_COMPILER}
      "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,|>"
      -DLIBRARY_DIR=${METRONOME_LIBRARY_DIR} -DAPP_DIR=${app_dir}
      -DPROGRAM_HEADER=${program_header} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/include_order
      -P ${CMAKE_CURRENT_SOURCE_DIR}/include_order_test.cmake)
endforeach()
