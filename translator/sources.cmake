# The translator's units, in the order its phases run: named once for both the native build
# (translator/CMakeLists.txt) and a cross build's host tool (CMakeLists.txt).
set(METRONOME_TRANSLATOR_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lexer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codegen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translate.cpp)
