# The retain files under real storage faults: the host program and the counter module under
# strace fault injection, on a full tmpfs and on a loop-mounted ext4 image that is shut down as
# in a power cut (tests/faults/). They need root, strace, mount and mkfs.ext4 (scripts/deps.sh)
# and skip without them. Sized here to run in a few minutes; scripts/faults.sh (`make faults`)
# runs longer tables.
option(METRONOME_FAULT_TABLES "Run the storage fault tables as part of the suite" ON)
find_package(Python3 COMPONENTS Interpreter)
if(METRONOME_FAULT_TABLES AND TARGET metronome AND Python3_Interpreter_FOUND
   AND METRONOME_SANITIZE STREQUAL "")
  set(fault_args --host $<TARGET_FILE:metronome> --module $<TARGET_FILE:control_module_counter>)
  set(fault_dir ${CMAKE_CURRENT_LIST_DIR}/faults)
  add_test(NAME retain_syscall_faults
    COMMAND ${Python3_EXECUTABLE} ${fault_dir}/retain_syscall_faults.py ${fault_args} --jobs 6)
  add_test(NAME retain_full_disk
    COMMAND ${Python3_EXECUTABLE} ${fault_dir}/retain_full_disk.py ${fault_args} --runs 4 --jobs 4)
  add_test(NAME retain_power_cut
    COMMAND ${Python3_EXECUTABLE} ${fault_dir}/retain_power_cut.py ${fault_args} --cuts 12 --jobs 3)
  foreach(t retain_syscall_faults retain_full_disk retain_power_cut)
    set_tests_properties(${t} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 LABELS "${t};retain_faults")
  endforeach()
endif()
