# Runtime core and platform layer: white-box, through the platform seam.
metronome_test(lifecycle_test SOURCES lifecycle_test.cpp LIBS control_module_testable)
metronome_test(align_tick_test SOURCES align_tick_test.cpp LIBS control_module_testable)
metronome_test(platform_test SOURCES platform_test.cpp LIBS control_module_testable)

# Windows: the DLL's choice of cycle timer and its system timer resolution requests, watched
# through the DLL's own import table (black-box: loads the module at run time).
if(WIN32)
  metronome_test(windows_timer_test SOURCES windows_timer_test.cpp LIBS winmm)
  add_dependencies(windows_timer_test control_module)
  target_compile_definitions(windows_timer_test PRIVATE
    METRONOME_MODULE_FILE="$<TARGET_FILE_NAME:control_module>")
endif()
# The cycle monitor: scripted timer and clock (white-box), and the real timer seen from outside.
metronome_test(cycle_monitor_test SOURCES cycle_monitor_test.cpp LIBS control_module_testable)
metronome_test(cycle_overrun_test SOURCES cycle_overrun_test.cpp LIBS control_module)
# Bad input on the counter module: calibrations that measure no period; stops after failed
# starts, second starts, concurrent stops, timer waits that fail and signals to the cycle thread.
metronome_hostile_test(align_tick_hostile_test)
metronome_hostile_test(lifecycle_hostile_test)
# The sequence count that publishes records to other threads without a lock (runtime/seqlock.h).
metronome_test(seqlock_test SOURCES seqlock_test.cpp LIBS control_module_testable)
