# rows_subset_test.cmake - a written row list is a selection of a translated module's rows.
#
# Run as a script: cmake -DWRITTEN=<rows.tsv> -DTRANSLATED=<rows.tsv> -P rows_subset_test.cmake
# A hand-written application may list only some of its cells; the translator lists every cell.
# Every written row must appear among the translated ones with the same path, IEC type, type
# code and retained column, and in the same order.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  message(FATAL_ERROR "rows_subset_test.cmake runs as a script: cmake -P rows_subset_test.cmake")
endif()
file(STRINGS ${WRITTEN} written)
file(STRINGS ${TRANSLATED} translated)
list(POP_FRONT written)
list(POP_FRONT translated)
set(rest "")
foreach(line IN LISTS translated)
  string(REGEX REPLACE "^[0-9]+\t" "" line "${line}")
  list(APPEND rest "${line}")
endforeach()
foreach(line IN LISTS written)
  string(REGEX REPLACE "^[0-9]+\t" "" row "${line}")
  list(FIND rest "${row}" at)
  if(at LESS 0)
    message(FATAL_ERROR "rows_subset_test: written row '${line}' is not among the translated rows "
      "after the ones matched before it")
  endif()
  math(EXPR at "${at} + 1")
  list(SUBLIST rest ${at} -1 rest)
endforeach()
list(LENGTH written n)
message(STATUS "rows_subset_test: the ${n} written rows are among the translated ones, in order")
