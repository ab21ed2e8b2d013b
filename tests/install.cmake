# The installed tree (tests/install/install_test.sh): `cmake --install` into a temporary prefix,
# then an integrator's project built against that prefix alone, a C host through
# find_package(ControlModule) and through pkg-config, and a second module from an application
# folder of the installed examples, each run; the installed program runs both modules.
if(WIN32 OR NOT TARGET metronome)
  return()
endif()
set(install_sanitizer_flags "")
if(METRONOME_SANITIZE STREQUAL "address")
  set(install_sanitizer_flags "-fsanitize=address,undefined")
elseif(METRONOME_SANITIZE STREQUAL "thread")
  set(install_sanitizer_flags "-fsanitize=thread")
endif()
add_test(NAME install_tree
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.sh ${CMAKE_BINARY_DIR}
    ${CMAKE_SOURCE_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
    "${install_sanitizer_flags}")
set_tests_properties(install_tree PROPERTIES TIMEOUT 600 LABELS install_tree)
