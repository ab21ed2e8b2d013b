# run_model_host.cmake - runs the model Windows host (host/windows/winhost.c) once and holds it to
# what it prints.
#
#   cmake [-DEMULATOR=wine] -DHOST=<winhost.exe> -DMODULE=<control_module.dll> -DDIR=<scratch>
#         -P run_model_host.cmake
#
# Copies the host, the module and the module's row list into a fresh DIR, as an integrator
# deploys them, and runs the host there. It must exit 0 and print, in this order: the rows of
# BUTTON and LAMP as the row list numbers them, the application's 100 ms cycle, LAMP on while
# BUTTON is forced on and still on once BUTTON is let go (the wave runs 4 s), its own message read back from the log, the stop and the unload; and
# the final cycle's save must have left the retain file in DIR.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  message(FATAL_ERROR "run_model_host.cmake runs as a script: cmake -P run_model_host.cmake")
endif()
foreach(var HOST MODULE DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_model_host: ${var} is not set")
  endif()
endforeach()

get_filename_component(host_name ${HOST} NAME)
get_filename_component(module_name ${MODULE} NAME)
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
file(COPY ${HOST} ${MODULE} ${MODULE}.rows.tsv DESTINATION ${DIR})

# The rows the host must report, from the row list itself.
file(STRINGS ${MODULE}.rows.tsv rows)
foreach(line IN LISTS rows)
  if(line MATCHES "^([0-9]+)\tBUTTON\t")
    set(button_row ${CMAKE_MATCH_1})
  elseif(line MATCHES "^([0-9]+)\tLAMP\t")
    set(lamp_row ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT DEFINED button_row OR NOT DEFINED lamp_row)
  message(FATAL_ERROR "run_model_host: ${MODULE}.rows.tsv has no BUTTON or no LAMP row")
endif()

execute_process(COMMAND ${EMULATOR} ${DIR}/${host_name} ${module_name}
  WORKING_DIRECTORY ${DIR}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 100)
message("${out}")

set(failures "")
if(NOT rc EQUAL 0)
  string(APPEND failures "exit status ${rc}, expected 0 (${err})\n")
endif()
set(expected
  "winhost: loaded ${module_name}, BUTTON is row ${button_row}, LAMP row ${lamp_row}\n"
  "winhost: started, one cycle every 100 ms\n"
  "winhost: tick [0-9]+: BUTTON TRUE, LAMP TRUE\n"
  "winhost: tick [0-9]+: BUTTON FALSE, LAMP TRUE\n"
  "winhost: log level 2, message [0-9]+ at tick [0-9]+: \"winhost: a message from the host\"\n"
  "winhost: stopped after [1-9][0-9]* cycles, [0-9]+ periods overrun\n"
  "winhost: unloaded; every call succeeded\n")
set(rest "${out}")
foreach(line IN LISTS expected)
  string(REGEX MATCH "${line}" found "${rest}")
  if(found STREQUAL "")
    string(APPEND failures "no line matching \"${line}\" (after the lines before it)")
    break()
  endif()
  string(FIND "${rest}" "${found}" at)
  string(LENGTH "${found}" length)
  math(EXPR after "${at} + ${length}")
  string(SUBSTRING "${rest}" ${after} -1 rest)
endforeach()
if(NOT EXISTS ${DIR}/retain_buffer_file)
  string(APPEND failures "the stop left no retain_buffer_file in ${DIR}\n")
endif()
if(failures)
  message(FATAL_ERROR "run_model_host: ${host_name}:\n${failures}")
endif()
message(STATUS "run_model_host: ${host_name} did what it says")
