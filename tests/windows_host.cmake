# The Windows host (host/windows/) against the carried module, under the emulator: one life of the
# module with every check of `winhost check`, once built with the compiler's default calling
# convention and once with stdcall as the default (-mrtd); a control build whose pointers lack
# CM_CALL must see the convention fail; and the measuring mode must run. The frame registry
# probe (host/windows/frame_registry_probe.c) shows that loading the module registers no unwind
# frames with a libgcc DLL that the process has loaded.
if(NOT WIN32)
  return()
endif()

foreach(host winhost winhost_stdcall)
  add_test(NAME ${host}_check
    COMMAND ${host} check $<TARGET_FILE_NAME:control_module> --version ${PROJECT_VERSION}
      --frame-probe frame_probe
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  set_tests_properties(${host}_check PROPERTIES TIMEOUT 120 LABELS winhost)
endforeach()

add_test(NAME winhost_unmarked_pointers_are_caught
  COMMAND winhost_stdcall_unmarked check $<TARGET_FILE_NAME:control_module>
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
set_tests_properties(winhost_unmarked_pointers_are_caught PROPERTIES TIMEOUT 120 LABELS winhost
  PASS_REGULAR_EXPRESSION "FAIL calling convention: [^\n]* left the stack pointer -?[0-9]+ bytes off")

add_test(NAME winhost_measure
  COMMAND winhost measure $<TARGET_FILE_NAME:control_module> --period-ms 10 --seconds 1
    --keep-timer-resolution
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
set_tests_properties(winhost_measure PROPERTIES TIMEOUT 120 LABELS winhost)
