# Runtime core and platform layer: white-box, through the platform seam.
metronome_test(lifecycle_test SOURCES lifecycle_test.cpp LIBS control_module_testable)
metronome_test(align_tick_test SOURCES align_tick_test.cpp LIBS control_module_testable)
metronome_test(platform_test SOURCES platform_test.cpp LIBS control_module_testable)
