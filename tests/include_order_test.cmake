# include_order_test.cmake - an application's headers build in any order with the public header.
#
# Run as a script: cmake -DCXX=<C++ compiler> -DCC=<C compiler> -DINCLUDES=<dirs of the module
#   target, "|"-separated> -DLIBRARY_DIR=<IEC library folder> -DAPP_DIR=<application folder>
#   -DPROGRAM_HEADER=<its program header, a file name> -DWORK_DIR=<scratch folder>
#   -P include_order_test.cmake
# The public header is the runtime's ABI alone: it names no application, and an application's
# program header declares its own records beside it. So every order of the public header, the
# program header and the application seam compiles (C++, with the IEC library after them), the
# public header and the program header compile in both orders as C99, the application's own
# units compile with their include lines in reverse order, and a unit may give the carried
# application's names (MAINPROGRAM, RES0__INSTANCE0, ...) meanings of its own after including
# the public header. Each unit is compiled as the module compiles its application.

# Registered by application.cmake; it is a script, never included as a suite file.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

foreach(var CXX CC INCLUDES LIBRARY_DIR APP_DIR PROGRAM_HEADER WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "include_order_test: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" includes "${INCLUDES}")
set(include_flags -I${LIBRARY_DIR})
foreach(dir IN LISTS includes)
  list(APPEND include_flags -I${dir})
endforeach()
get_filename_component(app_name ${APP_DIR} NAME)
set(work ${WORK_DIR}/${app_name})
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

set(compiled 0)
# Compiles one unit; the case fails with the compiler's words when it does not compile.
function(compile_unit name compiler flags file)
  execute_process(COMMAND ${compiler} ${flags} -fsyntax-only -DCONTROL_MODULE_BUILD
    ${include_flags} ${file} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "include_order_test: ${app_name}: ${name} does not compile:\n${out}")
  endif()
  math(EXPR n "${compiled} + 1")
  set(compiled ${n} PARENT_SCOPE)
endfunction()

# ---- Every order of the three headers, in C++ -------------------------------------------------
set(orders
  "control_module.h|${PROGRAM_HEADER}|app_seam.h"
  "control_module.h|app_seam.h|${PROGRAM_HEADER}"
  "${PROGRAM_HEADER}|control_module.h|app_seam.h"
  "${PROGRAM_HEADER}|app_seam.h|control_module.h"
  "app_seam.h|control_module.h|${PROGRAM_HEADER}"
  "app_seam.h|${PROGRAM_HEADER}|control_module.h")
set(index 0)
foreach(order IN LISTS orders)
  string(REPLACE "|" ";" headers "${order}")
  set(text "")
  foreach(header IN LISTS headers)
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  # The program's instance and the seam's sizes are there whatever came first.
  string(APPEND text "#include \"iec_library.h\"\n"
    "static_assert(sizeof(RES0__INSTANCE0) > 0 && app::kRowCount > 0, \"\");\n")
  math(EXPR index "${index} + 1")
  file(WRITE ${work}/order_${index}.cpp "${text}")
  string(REPLACE "|" ", " shown "${order}")
  compile_unit("the order ${shown}" ${CXX} "-std=c++20" ${work}/order_${index}.cpp)
endforeach()

# ---- The public header and the program header as C99, in both orders --------------------------
file(WRITE ${work}/program_first.c
  "#include \"${PROGRAM_HEADER}\"\n#include \"control_module.h\"\n"
  "typedef char instance_declared[sizeof(RES0__INSTANCE0) > 0 ? 1 : -1];\n")
file(WRITE ${work}/public_first.c
  "#include \"control_module.h\"\n#include \"${PROGRAM_HEADER}\"\n"
  "typedef char instance_declared[sizeof(RES0__INSTANCE0) > 0 ? 1 : -1];\n")
compile_unit("C99, the program header first" ${CC} "-std=c99" ${work}/program_first.c)
compile_unit("C99, the public header first" ${CC} "-std=c99" ${work}/public_first.c)

# ---- The application's own units with their include lines reversed -----------------------------
foreach(unit Config0.cpp Res0.cpp)
  # The includes of the unit's head (before its first line of code); those further down (the
  # table's rows) stay where they are.
  file(STRINGS ${APP_DIR}/${unit} lines)
  set(quoted "")
  set(rest "")
  set(in_head TRUE)
  foreach(line IN LISTS lines)
    if(in_head AND NOT line MATCHES "^(#include |//|$)")
      set(in_head FALSE)
    endif()
    if(in_head AND line MATCHES "^#include \"")
      list(PREPEND quoted "${line}")
    else()
      string(APPEND rest "${line}\n")
    endif()
  endforeach()
  list(LENGTH quoted n_quoted)
  if(n_quoted LESS 1)
    message(FATAL_ERROR "include_order_test: ${APP_DIR}/${unit} includes none of our headers")
  endif()
  list(JOIN quoted "\n" head)
  # The unit's system headers and code keep their place after the reversed includes.
  file(WRITE ${work}/reversed_${unit} "${head}\n${rest}")
  compile_unit("${unit} with its includes reversed" ${CXX} "-std=c++20" ${work}/reversed_${unit})
endforeach()

# ---- The public header names no application -----------------------------------------------------
file(WRITE ${work}/no_application.cpp
  "#include \"control_module.h\"\n"
  "typedef struct { int own; } MAINPROGRAM;\n"
  "typedef struct { int own; } GENERATOREONDA;\n"
  "int MAINPROGRAM_init__, MAINPROGRAM_body__, GENERATOREONDA_init__, GENERATOREONDA_body__;\n"
  "double RES0__INSTANCE0;\n")
compile_unit("the public header with the carried application's names taken" ${CXX} "-std=c++20"
  ${work}/no_application.cpp)

message(STATUS "include_order_test: ${app_name}: ${compiled} units compiled, in every order")
