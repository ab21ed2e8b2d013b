# Applications translated from Structured Text (application/st/), against the tests of the
# applications they were written after. The carried application's suites are built a second
# time against the module translated from wave.st: compiled with the carried program header
# (copied alone into a folder), they also check that the translated records have the carried
# layout. The debug table must be
# the carried one row for row, and the export table that of the public header with the
# generated program header.
set(st_wave_suites
  application_wave_test application_table_test debug_table_test debug_publish_test
  retain_file_test retain_recovery_test)
file(COPY ${CMAKE_SOURCE_DIR}/application/wave_program.h
  DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/st_headers/wave)
foreach(suite IN LISTS st_wave_suites)
  metronome_test(st_wave_${suite} SOURCES ${suite}.cpp LIBS control_module_st_wave_testable)
  target_include_directories(st_wave_${suite} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/st_headers/wave)
endforeach()
target_compile_definitions(st_wave_application_table_test PRIVATE
  "METRONOME_ROWS_FILE=\"$<TARGET_PROPERTY:control_module_st_wave,METRONOME_ROWS>\"")

add_test(NAME st_wave_rows_equal_the_carried_rows
  COMMAND ${CMAKE_COMMAND} -E compare_files
    $<TARGET_PROPERTY:control_module,METRONOME_ROWS>
    $<TARGET_PROPERTY:control_module_st_wave,METRONOME_ROWS>)

add_test(NAME control_module_st_wave_exports
  COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:control_module_st_wave>
    -DHEADER=${CMAKE_SOURCE_DIR}/include/control_module.h
    -DPROGRAM_HEADER=$<TARGET_PROPERTY:control_module_st_wave,METRONOME_APP_DIR>/st_program.h
    -DFORMAT=${exports_format} -DTOOL=${exports_tool}
    $<$<BOOL:${WIN32}>:-DDEF=${CMAKE_BINARY_DIR}/modules/control_module_st_wave.def>
    -P ${CMAKE_CURRENT_SOURCE_DIR}/exports_test.cmake)

if(WIN32)
  add_test(NAME module_check_st_wave
    COMMAND module_check $<TARGET_FILE_NAME:control_module_st_wave> --version ${PROJECT_VERSION}
      --frame-probe frame_probe
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  set_tests_properties(module_check_st_wave PROPERTIES TIMEOUT 120 LABELS windows_host)
endif()

# The examples translated from ST against the examples' own suites, compiled with the
# hand-written program headers (copied alone into a folder, so that nothing else of the
# hand-written application folders is found).
foreach(example pydemo counter)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/st_headers/${example})
  file(COPY ${CMAKE_SOURCE_DIR}/application/examples/${example}/${example}_program.h
    DESTINATION ${dir})
  add_test(NAME control_module_st_${example}_exports
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:control_module_st_${example}>
      -DHEADER=${CMAKE_SOURCE_DIR}/include/control_module.h
      -DPROGRAM_HEADER=$<TARGET_PROPERTY:control_module_st_${example},METRONOME_APP_DIR>/st_program.h
      -DFORMAT=${exports_format} -DTOOL=${exports_tool}
      $<$<BOOL:${WIN32}>:-DDEF=${CMAKE_BINARY_DIR}/modules/control_module_st_${example}.def>
      -P ${CMAKE_CURRENT_SOURCE_DIR}/exports_test.cmake)
endforeach()

# pydemo's written table lists every cell, as the translator does: the two are the same. The
# counter's lists a selection (it leaves out five cells of POLLER), which must be found among
# the translated rows; hostile_inputs_test counts that selection, so it runs against the
# written counter only.
add_test(NAME st_pydemo_rows_equal_the_written_rows
  COMMAND ${CMAKE_COMMAND} -E compare_files
    $<TARGET_PROPERTY:control_module_pydemo,METRONOME_ROWS>
    $<TARGET_PROPERTY:control_module_st_pydemo,METRONOME_ROWS>)
add_test(NAME st_counter_written_rows_are_among_the_translated_rows
  COMMAND ${CMAKE_COMMAND} -DWRITTEN=$<TARGET_PROPERTY:control_module_counter,METRONOME_ROWS>
    -DTRANSLATED=$<TARGET_PROPERTY:control_module_st_counter,METRONOME_ROWS>
    -P ${CMAKE_CURRENT_SOURCE_DIR}/rows_subset_test.cmake)

foreach(suite python_ring_test python_pydemo_test)
  metronome_test(st_pydemo_${suite} SOURCES ${suite}.cpp LIBS control_module_st_pydemo_testable)
  target_include_directories(st_pydemo_${suite} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/st_headers/pydemo)
endforeach()
metronome_test(st_pydemo_python_cycle_test SOURCES python_cycle_test.cpp LIBS control_module_st_pydemo)
target_include_directories(st_pydemo_python_cycle_test PRIVATE
  ${CMAKE_CURRENT_BINARY_DIR}/st_headers/pydemo)

set(st_counter_suites "")
if(NOT WIN32)
  list(APPEND st_counter_suites reliability_interrupted_save_test reliability_crash_loop_test)
endif()
foreach(suite IN LISTS st_counter_suites)
  metronome_test(st_counter_${suite} SOURCES ${suite}.cpp LIBS control_module_st_counter_testable)
  target_include_directories(st_counter_${suite} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/st_headers/counter)
endforeach()

# The translator's phases on their own, on the build host.
if(NOT CMAKE_CROSSCOMPILING)
  foreach(suite lexer_test parser_test errors_test)
    metronome_test(translator_${suite} SOURCES ${CMAKE_SOURCE_DIR}/translator/tests/${suite}.cpp
      LIBS metronome_translator)
  endforeach()
endif()

# Programs written in ST run cycle by cycle through the module translated from them.
file(GLOB st_trace_programs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/st_programs/*.st)
add_st_control_module(control_module_st_traces SOURCES ${st_trace_programs})
metronome_test(st_traces_test SOURCES st_traces_test.cpp LIBS control_module_st_traces_testable)
