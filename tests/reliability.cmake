# Reliability under faults: interrupted retain saves, a crash loop, and the soak program
# (scripts/soak.sh, not a ctest). The counter application changes its retained variables in
# every cycle, so that any save can be caught half-written. The counter module itself is built
# with the other examples (application/examples/); the suites that hand it bad input sit with
# their mechanisms' suites (metronome_hostile_test).

# White-box suites against the counter module:
#   reliability_interrupted_save_test  a save cut after every byte (fork)
#   reliability_crash_loop_test        SIGKILL at random moments of a running module (fork)
# They kill children made with fork, so they are built where fork exists: on Windows every case
# would only skip, and under Wine a process that reported skips at its exit crashed now and then
# on a loaded machine (about 1 in 100 starts).
if(NOT WIN32)
  foreach(name reliability_interrupted_save_test reliability_crash_loop_test)
    metronome_test(${name} SOURCES ${name}.cpp LIBS control_module_counter_testable)
    target_include_directories(${name} PRIVATE ${METRONOME_COUNTER_APP})
  endforeach()
endif()

# The soak program: the counter module at 1 ms cycles with debug, log and Python host threads.
if(NOT WIN32)
  add_executable(metronome_soak soak_main.cpp)
  target_include_directories(metronome_soak PRIVATE ${CMAKE_SOURCE_DIR}/include
    ${CMAKE_SOURCE_DIR}/tests ${METRONOME_COUNTER_APP})
  target_link_libraries(metronome_soak PRIVATE control_module_counter pthread)
  set_target_properties(metronome_soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
endif()
