# Windows hosts of the carried module, under the emulator.
#
# module_check (tests/windows/module_check.c): one life of the module with a check at every step,
# once built with the compiler's default calling convention and once with stdcall as the
# default (-mrtd); a control build whose pointers lack CM_CALL must see the convention fail. The
# frame registry probe (tests/windows/frame_registry_probe.c) shows that loading the module
# registers no unwind frames with a libgcc DLL that the process has loaded.
#
# The model host (host/windows/winhost.c), through LoadLibraryA and through the import library:
# each run must do what its lines say (tests/windows/run_model_host.cmake). The cycle
# measurement (bench/windows_cycle_bench.c) must run.
if(NOT WIN32)
  return()
endif()

set(windows_tests ${CMAKE_CURRENT_SOURCE_DIR}/windows)

# The Windows services the check uses, built once with the compiler's default convention.
add_library(check_system STATIC ${windows_tests}/check_system.c)
target_link_libraries(check_system PUBLIC version)

function(add_module_check name)
  add_executable(${name} ${windows_tests}/module_check.c)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE check_system)
  target_compile_options(${name} PRIVATE ${ARGN})
  set_target_properties(${name} PROPERTIES C_STANDARD 11
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  target_link_options(${name} PRIVATE -static)
endfunction()
add_module_check(module_check)
add_module_check(module_check_stdcall -mrtd)
add_module_check(module_check_stdcall_unmarked -mrtd -DCHECK_UNMARKED_POINTERS)

# The frame registry probe, under the libgcc DLL's name, and its control, in a directory of
# their own beside the modules (module_check --frame-probe).
add_library(frame_registry_probe SHARED ${windows_tests}/frame_registry_probe.c)
target_link_options(frame_registry_probe PRIVATE -nostartfiles ${METRONOME_DLL_START_FILE})
add_library(start_files_control SHARED ${windows_tests}/start_files_control.c)
set_target_properties(frame_registry_probe PROPERTIES OUTPUT_NAME libgcc_s_dw2-1)
foreach(dll frame_registry_probe start_files_control)
  target_link_options(${dll} PRIVATE -static)
  set_target_properties(${dll} PROPERTIES PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules/frame_probe)
endforeach()

foreach(check module_check module_check_stdcall)
  add_test(NAME ${check}
    COMMAND ${check} $<TARGET_FILE_NAME:control_module> --version ${PROJECT_VERSION}
      --frame-probe frame_probe
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  set_tests_properties(${check} PROPERTIES TIMEOUT 120 LABELS windows_host)
endforeach()

add_test(NAME module_check_unmarked_pointers_are_caught
  COMMAND module_check_stdcall_unmarked $<TARGET_FILE_NAME:control_module>
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
set_tests_properties(module_check_unmarked_pointers_are_caught PROPERTIES TIMEOUT 120
  LABELS windows_host
  PASS_REGULAR_EXPRESSION "FAIL calling convention: [^\n]* left the stack pointer -?[0-9]+ bytes off")

# The model host in a directory of its own with the module beside it, as an integrator deploys
# it: the module writes its retain files to the current directory.
foreach(host winhost winhost_linked)
  add_test(NAME ${host}_model_run
    COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
      -DHOST=$<TARGET_FILE:${host}> -DMODULE=$<TARGET_FILE:control_module>
      -DDIR=${CMAKE_CURRENT_BINARY_DIR}/${host}_model_run
      -P ${windows_tests}/run_model_host.cmake)
  set_tests_properties(${host}_model_run PROPERTIES TIMEOUT 120 LABELS windows_host)
endforeach()

add_test(NAME bench_windows_cycle_runs
  COMMAND bench_windows_cycle $<TARGET_FILE_NAME:control_module> --period-ms 10 --seconds 1
    --keep-timer-resolution
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
set_tests_properties(bench_windows_cycle_runs PROPERTIES TIMEOUT 120 LABELS windows_host)
