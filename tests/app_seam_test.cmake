# app_seam_test.cmake - a module's include path holds exactly its own application folder, and the
# application seam stops the build of an application folder that lacks what the runtime needs.
#
# Run as a script: cmake -DINCLUDES=<dirs of the module target, "|"-separated>
#   -DAPP_DIR=<the module's application folder> [-DPROBES=ON -DCXX=<compiler>
#   -DLIBRARY_DIR=<IEC library folder> -DWORK_DIR=<scratch folder>] -P app_seam_test.cmake
# Checks that INCLUDES name APP_DIR and no other folder with an application's files in it. With
# PROBES it then compiles the application's Config0.cpp from copies of APP_DIR, with the module's
# include path but the copy in place of APP_DIR: the whole copy must compile, and each copy with
# one piece missing or wrong must fail with the seam's message for that piece, not compile with
# a piece taken from elsewhere. The probes edit rows of the counter application.

# Registered by application.cmake; it is a script, never included as a suite file.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

set(required INCLUDES APP_DIR)
if(PROBES)
  list(APPEND required CXX LIBRARY_DIR WORK_DIR)
endif()
foreach(var IN LISTS required)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "app_seam_test: ${var} is not set")
  endif()
endforeach()

# ---- The module's include path -----------------------------------------------------------------
string(REPLACE "|" ";" includes "${INCLUDES}")
set(app_folders "")
foreach(dir IN LISTS includes)
  if(EXISTS ${dir}/debug_rows.def OR EXISTS ${dir}/app_config.h OR EXISTS ${dir}/Config0.cpp)
    list(APPEND app_folders ${dir})
  endif()
endforeach()
if(NOT app_folders STREQUAL APP_DIR)
  message(FATAL_ERROR "app_seam_test: the include path should hold the application folder "
    "${APP_DIR} and no other, but holds: ${app_folders}")
endif()
list(REMOVE_ITEM includes ${APP_DIR})
message(STATUS "app_seam_test: the include path holds ${APP_DIR} and no other application folder")
if(NOT PROBES)
  return()
endif()

# ---- Probes -------------------------------------------------------------------------------------
# Each case: name, what to change in the copy, and the message the build must stop with (empty:
# the copy must compile).
function(probe name change expected)
  set(dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  file(COPY ${APP_DIR}/ DESTINATION ${dir})
  if(change MATCHES "^remove (.+)$")
    file(REMOVE ${dir}/${CMAKE_MATCH_1})
  elseif(change MATCHES "^edit ([^:]+):(.+)=>(.*)$")
    set(file ${dir}/${CMAKE_MATCH_1})
    set(from "${CMAKE_MATCH_2}")
    set(to "${CMAKE_MATCH_3}")
    file(READ ${file} text)
    string(FIND "${text}" "${from}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "app_seam_test: ${name}: '${from}' is not in ${file}")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
    file(WRITE ${file} "${text}")
  endif()
  # As the module compiles its application: defining what it exports.
  set(flags -std=c++20 -fsyntax-only -DCONTROL_MODULE_BUILD -I${LIBRARY_DIR})
  foreach(inc IN LISTS includes)
    list(APPEND flags -I${inc})
  endforeach()
  execute_process(COMMAND ${CXX} ${flags} -I${dir} ${dir}/Config0.cpp
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "app_seam_test: ${name}: the whole application should compile:\n${out}")
    endif()
  else()
    if(result EQUAL 0)
      message(FATAL_ERROR "app_seam_test: ${name}: compiled, expected the build to stop with "
        "'${expected}'")
    endif()
    string(FIND "${out}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "app_seam_test: ${name}: failed without '${expected}':\n${out}")
    endif()
  endif()
  message(STATUS "app_seam_test: ${name}: as expected")
endfunction()

probe(whole "" "")
probe(no_config "remove app_config.h" "the application folder has no app_config.h")
probe(no_rows "remove debug_rows.def" "the application folder has no debug_rows.def")
probe(no_python_count "edit app_config.h:#define APP_PYTHON_BLOCK_COUNT=>#define APP_OTHER_SETTING"
  "app_config.h does not define APP_PYTHON_BLOCK_COUNT")
probe(code_of_other_type "edit debug_rows.def:\"STEP\", UINT, 7,=>\"STEP\", UINT, 15,"
  "a row's type code is not of the row's IEC type")
probe(cell_of_other_size "edit debug_rows.def:\"STEP\", UINT, 7, 0, RES0__INSTANCE0.STEP=>\"STEP\", UINT, 7, 0, RES0__INSTANCE0.CHECK"
  "a row's cell does not have the shape of its type code")
probe(reference_code_on_plain_cell "edit debug_rows.def:\"STEP\", UINT, 7,=>\"STEP\", UINT, 27,"
  "a row's cell does not have the shape of its type code")
probe(plain_code_on_reference_cell "edit debug_rows.def:\"IN_OFFSET\", UINT, 27,=>\"IN_OFFSET\", UINT, 7,"
  "a row's cell does not have the shape of its type code")
probe(code_past_none "edit debug_rows.def:\"STEP\", UINT, 7,=>\"STEP\", UINT, 67,"
  "a row's cell does not have the shape of its type code")
