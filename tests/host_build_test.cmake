# host_build_test.cmake - metronome build from Structured Text, as a user runs it.
#
# Run as a script: cmake -DPROGRAM=<metronome> -DSOURCE=<wave.st> -DROWS=<carried rows.tsv>
#   -DWORK=<scratch folder> -P host_build_test.cmake
# Builds the wave generator written in ST into a module of its own (a CMake project that
# includes the tree's ControlModule.cmake), whose row list must be the carried module's; a
# source with an error must stop with exit status 2 and the error's place and text.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  message(FATAL_ERROR "host_build_test.cmake runs as a script: cmake -P host_build_test.cmake")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND ${PROGRAM} build ${SOURCE} -o ${WORK}/wave
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host_build_test: metronome build exited with ${rc}:\n${out}\n${err}")
endif()
if(NOT out MATCHES "metronome: built ${WORK}/wave/libwave.so")
  message(FATAL_ERROR "host_build_test: no 'built' line in:\n${out}")
endif()
foreach(f libwave.so libwave.so.rows.tsv app/Res0.cpp app/debug_rows.def CMakeLists.txt)
  if(NOT EXISTS ${WORK}/wave/${f})
    message(FATAL_ERROR "host_build_test: ${f} was not written")
  endif()
endforeach()
file(READ ${WORK}/wave/libwave.so.rows.tsv built)
file(READ ${ROWS} carried)
if(NOT built STREQUAL carried)
  message(FATAL_ERROR "host_build_test: the built module's rows differ from the carried ones")
endif()

file(WRITE ${WORK}/bad.st "PROGRAM P\nVAR x : INT; END_VAR\n  x := y + 1;\nEND_PROGRAM\n")
execute_process(COMMAND ${PROGRAM} build ${WORK}/bad.st -o ${WORK}/bad
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err STREQUAL "${WORK}/bad.st:3:8: 'Y' is not declared\n")
  message(FATAL_ERROR "host_build_test: an undeclared name gave ${rc} and '${err}'")
endif()
if(EXISTS ${WORK}/bad)
  message(FATAL_ERROR "host_build_test: a source with errors left a folder behind")
endif()
message(STATUS "host_build_test: the module built from wave.st has the carried rows")
