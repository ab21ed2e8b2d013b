# Integration tests of the metronome host program: each runs the real program, in a directory
# of its own, against the real modules.
if(TARGET metronome)
  find_package(ZLIB REQUIRED)
  # A library that looks like a module but lacks its exports.
  add_library(host_stub_module SHARED host_stub_test.cpp)
  set_target_properties(host_stub_module PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)

  set(host_test_defs
    METRONOME_PROGRAM="$<TARGET_FILE:metronome>"
    METRONOME_MODULE="$<TARGET_FILE:control_module>"
    METRONOME_STUB_MODULE="$<TARGET_FILE:host_stub_module>"
    METRONOME_PYDEMO="$<TARGET_FILE:control_module_pydemo>"
    METRONOME_COUNTER_MODULE="$<TARGET_FILE:control_module_counter>")
  set(host_test_deps metronome control_module host_stub_module control_module_pydemo
    control_module_counter)

  # metronome build: the wave generator from ST into a module of its own, and an error.
  add_test(NAME host_build_from_st
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:metronome>
      -DSOURCE=${CMAKE_SOURCE_DIR}/application/st/wave.st
      -DROWS=$<TARGET_PROPERTY:control_module,METRONOME_ROWS>
      -DWORK=${CMAKE_CURRENT_BINARY_DIR}/host_build_work
      -P ${CMAKE_CURRENT_SOURCE_DIR}/host_build_test.cmake)
  set_tests_properties(host_build_from_st PROPERTIES TIMEOUT 600 LABELS host_build)

  # The log follower against the module's real log rings.
  metronome_test(host_log_follow_test SOURCES host_log_follow_test.cpp
    LIBS metronome_host control_module)

  # The host's snapshot reader against snapshots the module takes.
  metronome_test(host_values_test SOURCES host_values_test.cpp
    LIBS metronome_host control_module_counter_testable)

  # The debug thread's requests and snapshots against the running counter module.
  metronome_test(host_debug_thread_test SOURCES host_debug_thread_test.cpp LIBS metronome_host)
  target_include_directories(host_debug_thread_test PRIVATE
    ${CMAKE_SOURCE_DIR}/application/examples/counter)
  target_compile_definitions(host_debug_thread_test PRIVATE
    METRONOME_COUNTER_MODULE="$<TARGET_FILE:control_module_counter>")
  add_dependencies(host_debug_thread_test control_module_counter)

  # The web view's server, its checks and its event ring, on their own.
  metronome_test(host_web_guard_test SOURCES host_web_guard_test.cpp LIBS metronome_host)
  metronome_test(host_web_events_test SOURCES host_web_events_test.cpp LIBS metronome_host)
  metronome_test(host_web_server_test SOURCES host_web_server_test.cpp LIBS metronome_host)
  metronome_test(host_web_intake_test SOURCES host_web_intake_test.cpp LIBS metronome_host)

  # The web view against the real host and module: its API from Python, its page in headless
  # Chromium through Selenium. Debian's interpreter, which has python3-selenium.
  find_program(METRONOME_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  foreach(t host_web_api_test host_web_browser_test)
    add_test(NAME ${t} COMMAND ${METRONOME_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/${t}.py -v
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${t} PROPERTIES TIMEOUT 300 LABELS ${t} SKIP_RETURN_CODE 77
      ENVIRONMENT "METRONOME_PROGRAM=$<TARGET_FILE:metronome>;METRONOME_MODULE=$<TARGET_FILE:control_module>;METRONOME_SCREENSHOT=${CMAKE_BINARY_DIR}/host-web-browser-test.png;METRONOME_SANITIZE=${METRONOME_SANITIZE}")
  endforeach()

  # The session's parts on their own: the journal's file, the trend's history, --every.
  metronome_test(host_session_parts_test SOURCES host_session_parts_test.cpp LIBS metronome_host)

  # One session shared by the terminal (tmux), the page (Chromium), Modbus (pymodbus) and the
  # recordings; its screenshots are the ones docs/host.md shows.
  # One case per process, so that the cases run side by side and each has its own time.
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/host_session_test.py session_lines
    REGEX "^class [A-Za-z]+\\(unittest.TestCase\\):|^    def test_[a-z_]+\\(")
  set(session_class "")
  foreach(line IN LISTS session_lines)
    if(line MATCHES "^class ([A-Za-z]+)")
      set(session_class ${CMAKE_MATCH_1})
      continue()
    endif()
    string(REGEX REPLACE "^    def (test_[a-z_]+)\\(.*" "\\1" case "${line}")
    add_test(NAME HostSession.${session_class}.${case}
      COMMAND ${METRONOME_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/host_session_test.py -v
        ${session_class}.${case}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(HostSession.${session_class}.${case} PROPERTIES TIMEOUT 180
      LABELS host_session_test SKIP_RETURN_CODE 77
      ENVIRONMENT "METRONOME_PROGRAM=$<TARGET_FILE:metronome>;METRONOME_MODULE=$<TARGET_FILE:control_module>;METRONOME_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}")
  endforeach()

  # The Modbus map and encodings, and the server thread against a real client library.
  metronome_test(modbus_map_test SOURCES modbus_map_test.cpp LIBS metronome_host)
  metronome_test(modbus_server_test SOURCES modbus_server_test.cpp LIBS metronome_host)

  # The Modbus server of the real program against real clients (pymodbus, mbpoll), one case
  # per process, with Debian's interpreter (found above), which has Debian's pymodbus.
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/host_modbus_test.py modbus_cases
    REGEX "^    def test_[a-z_]+\\(")
  foreach(line IN LISTS modbus_cases)
    string(REGEX REPLACE "^    def (test_[a-z_]+)\\(.*" "\\1" case "${line}")
    add_test(NAME ModbusHost.${case}
      COMMAND ${METRONOME_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/host_modbus_test.py
        ModbusHost.${case})
    set_tests_properties(ModbusHost.${case} PROPERTIES TIMEOUT 180 LABELS host_modbus_test
      ENVIRONMENT "METRONOME_PROGRAM=$<TARGET_FILE:metronome>")
  endforeach()

  foreach(t host_run_test host_retain_test host_errors_test host_interactive_test host_state_test
    host_output_test host_cycle_test)
    metronome_test(${t} SOURCES ${t}.cpp LIBS ZLIB::ZLIB)
    target_compile_definitions(${t} PRIVATE ${host_test_defs})
    add_dependencies(${t} ${host_test_deps})
  endforeach()
endif()
