# Reliability under faults and bad input: interrupted retain saves, a crash loop, hostile inputs,
# and the soak program (scripts/soak.sh, not a ctest). The counter application changes its
# retained variables in every cycle, so that any save can be caught half-written.
# The counter module itself is built with the other examples (application/examples/).
set(METRONOME_COUNTER_APP ${CMAKE_SOURCE_DIR}/application/examples/counter)

# White-box suites against the counter module:
#   reliability_interrupted_save_test  a save cut after every byte (fork)
#   reliability_crash_loop_test        SIGKILL at random moments of a running module (fork)
#   hostile_inputs_test                every bad input a host or a file can hand the module
# The two that kill children made with fork are built where fork exists: on Windows every case
# would only skip, and under Wine a process that reported skips at its exit crashed now and then
# on a loaded machine (about 1 in 100 starts).
set(reliability_suites hostile_inputs_test)
if(NOT WIN32)
  list(APPEND reliability_suites reliability_interrupted_save_test reliability_crash_loop_test)
endif()
foreach(name IN LISTS reliability_suites)
  metronome_test(${name} SOURCES ${name}.cpp LIBS control_module_counter_testable)
  target_include_directories(${name} PRIVATE ${METRONOME_COUNTER_APP})
endforeach()

# The soak program: the counter module at 1 ms cycles with debug, log and Python host threads.
if(NOT WIN32)
  add_executable(metronome_soak soak_main.cpp)
  target_include_directories(metronome_soak PRIVATE ${CMAKE_SOURCE_DIR}/include
    ${CMAKE_SOURCE_DIR}/tests ${METRONOME_COUNTER_APP})
  target_link_libraries(metronome_soak PRIVATE control_module_counter pthread)
  set_target_properties(metronome_soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
endif()
