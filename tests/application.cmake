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
