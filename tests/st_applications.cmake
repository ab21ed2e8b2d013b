# Applications translated from Structured Text (application/st/), against the tests of the
# applications they were written after. The carried application's suites are built a second
# time against the module translated from wave.st: compiled with the public header's records,
# they also check that the translated records have the carried layout. The debug table must be
# the carried one row for row, and the export table that of the public header with the
# generated program header.
set(st_wave_suites
  application_wave_test application_table_test debug_table_test debug_publish_test
  retain_file_test retain_recovery_test)
foreach(suite IN LISTS st_wave_suites)
  metronome_test(st_wave_${suite} SOURCES ${suite}.cpp LIBS control_module_st_wave_testable)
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
  add_test(NAME winhost_check_st_wave
    COMMAND winhost check $<TARGET_FILE_NAME:control_module_st_wave> --version ${PROJECT_VERSION}
      --frame-probe frame_probe
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  set_tests_properties(winhost_check_st_wave PROPERTIES TIMEOUT 120 LABELS winhost)
endif()
