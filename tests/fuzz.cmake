# Inputs that once failed a fuzz target, run through the same entries as the fuzzer (fuzz/,
# built here without libFuzzer) against the counter module. The entries use POSIX files and
# directories, so the suite is not built for Windows.
if(NOT WIN32)
  metronome_test(fuzz_regression_test SOURCES fuzz_regression_test.cpp
    ${CMAKE_SOURCE_DIR}/fuzz/retain_fuzz.cpp ${CMAKE_SOURCE_DIR}/fuzz/log_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/fuzz/debug_fuzz.cpp
    LIBS control_module_counter_testable)
  target_include_directories(fuzz_regression_test PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_compile_definitions(fuzz_regression_test PRIVATE METRONOME_FUZZ_ENTRY_ONLY
    METRONOME_FUZZ_CORPUS="${CMAKE_SOURCE_DIR}/fuzz/corpus")
  # The servers' entries, where the host is built.
  if(TARGET metronome_host)
    target_sources(fuzz_regression_test PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/web_fuzz.cpp
      ${CMAKE_SOURCE_DIR}/fuzz/modbus_fuzz.cpp ${CMAKE_SOURCE_DIR}/fuzz/sparkplug_fuzz.cpp)
    target_link_libraries(fuzz_regression_test PRIVATE metronome_host)
    target_compile_definitions(fuzz_regression_test PRIVATE METRONOME_FUZZ_SERVERS)
  endif()
endif()
