# The program as a service (tests/host_service_test.py): the notifications against a real
# notification socket, with the stall test application (tests/apps/stall), whose cycle can be
# held from outside; the journal lines. The service unit passes systemd-analyze verify.
if(WIN32 OR NOT TARGET metronome)
  return()
endif()
set(CONTROL_MODULE_TESTABLE OFF)
add_control_module(control_module_stall APP_DIR ${CMAKE_CURRENT_SOURCE_DIR}/apps/stall
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/apps/stall/Config0.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/apps/stall/Res0.cpp)
set(CONTROL_MODULE_TESTABLE ON)

file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/host_service_test.py service_cases
  REGEX "^    def test_[a-z_]+\\(|^class [A-Za-z]+\\(")
foreach(line IN LISTS service_cases)
  if(line MATCHES "^class ([A-Za-z]+)\\(")
    set(service_class ${CMAKE_MATCH_1})
    continue()
  endif()
  string(REGEX REPLACE "^    def (test_[a-z_]+)\\(.*" "\\1" case "${line}")
  add_test(NAME ${service_class}.${case}
    COMMAND ${METRONOME_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/host_service_test.py
      ${service_class}.${case})
  set_tests_properties(${service_class}.${case} PROPERTIES TIMEOUT 180 LABELS host_service_test
    ENVIRONMENT "METRONOME_PROGRAM=$<TARGET_FILE:metronome>;METRONOME_STALL_MODULE=$<TARGET_FILE:control_module_stall>")
endforeach()

# The unit as the package installs it, checked with its program in place.
find_program(METRONOME_SYSTEMD_ANALYZE systemd-analyze REQUIRED)
add_test(NAME service_unit_verify
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/verify_unit.sh ${CMAKE_BINARY_DIR}
    ${METRONOME_SYSTEMD_ANALYZE})
set_tests_properties(service_unit_verify PROPERTIES TIMEOUT 120 LABELS service_unit_verify)
