# RowList.cmake - the row list written beside a module, from its application's debug_rows.def.
#
# Run as a script: cmake -DDEF=<debug_rows.def> -DOUT=<module file>.rows.tsv -P RowList.cmake
# One line per row: row, path, IEC type, type code, retained (tab-separated, with a heading).
file(STRINGS ${DEF} lines REGEX "^DBG_ROW\\(")
set(out "row\tpath\tiec_type\ttype_code\tretained\n")
set(row 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^DBG_ROW\\(\"([^\"]+)\", *([A-Z_]+), *([0-9]+), *([01]),")
    message(FATAL_ERROR "debug_rows.def: cannot read row: ${line}")
  endif()
  string(APPEND out "${row}\t${CMAKE_MATCH_1}\t${CMAKE_MATCH_2}\t${CMAKE_MATCH_3}\t${CMAKE_MATCH_4}\n")
  math(EXPR row "${row} + 1")
endforeach()
# Rewritten only when it changes, so that what depends on it is not rebuilt for nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL out)
    return()
  endif()
endif()
file(WRITE ${OUT} "${out}")
