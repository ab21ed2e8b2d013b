# Python bridge: the command exchange and the Python blocks.
# White-box: cycles run by hand, the module's one-slot request table.
metronome_test(python_exchange_test SOURCES python_exchange_test.cpp LIBS control_module_testable)
