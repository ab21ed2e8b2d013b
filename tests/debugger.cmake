# Message log, debug table, snapshot and forcing, retained memory. White-box suites link the
# testable module (platform seam, internal accessors); the concurrency suite goes through the
# shared module and its header only.
set(debugger_suites
  log_ring_test:control_module_testable
  log_concurrency_test:control_module
  debug_table_test:control_module_testable
  debug_publish_test:control_module_testable
  retain_file_test:control_module_testable
  retain_recovery_test:control_module_testable)
foreach(suite IN LISTS debugger_suites)
  string(REPLACE ":" ";" parts ${suite})
  list(GET parts 0 name)
  list(GET parts 1 lib)
  metronome_test(${name} SOURCES ${name}.cpp LIBS ${lib})
endforeach()
# Bad input from a host, a forced value or the file system, on the counter module: debugger
# rows, type codes and forced STRINGs; the log's levels, lengths and a forced LOGGER text; the
# program identity and retain files that cannot be written.
foreach(name debug_hostile_test log_hostile_test retain_hostile_test)
  metronome_hostile_test(${name})
endforeach()
