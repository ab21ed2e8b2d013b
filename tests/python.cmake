# Python bridge: the command exchange and the Python blocks.
# White-box: cycles run by hand, the module's one-slot request table.
metronome_test(python_exchange_test SOURCES python_exchange_test.cpp LIBS control_module_testable)
# White-box: the three-slot request table of the pydemo module.
metronome_test(python_ring_test SOURCES python_ring_test.cpp LIBS control_module_pydemo_testable)
metronome_test(python_pydemo_test SOURCES python_pydemo_test.cpp LIBS control_module_pydemo_testable)
# Black-box: the exported blocks on the test's own instances, module not started.
metronome_test(python_blocks_test SOURCES python_blocks_test.cpp LIBS control_module)
# Black-box: the pydemo module through its real cycle thread, with a host thread answering.
metronome_test(python_cycle_test SOURCES python_cycle_test.cpp LIBS control_module_pydemo)
target_include_directories(python_cycle_test PRIVATE ${CMAKE_SOURCE_DIR}/application/examples/pydemo)
# Python results longer than a STRING, answered to the counter module's PYTHON_POLL.
metronome_hostile_test(python_hostile_test)
