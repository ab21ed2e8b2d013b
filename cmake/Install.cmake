# Install.cmake - what `cmake --install` puts where on Linux, relative to the prefix:
#
#   bin/metronome                                 the host program
#   <libdir>/metronome/lib<module>.so             the carried module and the examples' modules,
#   <libdir>/metronome/lib<module>.so.rows.tsv      each with its row list
#   include/control_module.h                      the one header a host compiles against
#   <libdir>/cmake/ControlModule/                 the CMake package: find_package(ControlModule)
#                                                 gives ControlModule::host, ControlModule::
#                                                 control_module and add_control_module
#   <libdir>/pkgconfig/control-module.pc          the same for pkg-config (moduledir, sourcedir)
#   share/metronome/src/                          the runtime's, platform's and IEC library's
#                                                 sources, which add_control_module compiles
#                                                 with each application
#   share/metronome/examples/                     the application folders (wave, pydemo, counter)
#                                                 and a project that builds them
#   share/doc/metronome/                          README and docs
#
# The package's paths are relative to where its files are (the CMake package through
# PACKAGE_INIT, the pkg-config file through ${pcfiledir}, the program through its own place), so
# an installed tree can be moved or installed with `cmake --install --prefix`.
include(CMakePackageConfigHelpers)

set(METRONOME_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ControlModule)
set(METRONOME_SOURCE_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/metronome/src)
set(METRONOME_EXAMPLES_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/metronome/examples)
set(METRONOME_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The program and the modules.
if(TARGET metronome)
  install(TARGETS metronome RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
foreach(module control_module control_module_pydemo control_module_counter)
  install(TARGETS ${module} LIBRARY DESTINATION ${METRONOME_MODULE_INSTALL_DIR})
  get_target_property(rows ${module} METRONOME_ROWS)
  install(FILES ${rows} DESTINATION ${METRONOME_MODULE_INSTALL_DIR})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/include/control_module.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# What add_control_module compiles: the runtime, the platform layer, the IEC library, the
# Windows version resource's template.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/ DESTINATION ${METRONOME_SOURCE_INSTALL_DIR}/runtime
  FILES_MATCHING PATTERN "*.cpp" PATTERN "*.h")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/
  DESTINATION ${METRONOME_SOURCE_INSTALL_DIR}/platform)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/application/library/
  DESTINATION ${METRONOME_SOURCE_INSTALL_DIR}/application/library)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/control_module.rc.in ${CMAKE_SOURCE_DIR}/cmake/RowList.cmake
  DESTINATION ${METRONOME_SOURCE_INSTALL_DIR}/cmake)

# The application folders, each complete on its own, and a project that builds all three.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/application/
  DESTINATION ${METRONOME_EXAMPLES_INSTALL_DIR}/wave
  PATTERN examples EXCLUDE PATTERN library EXCLUDE PATTERN st EXCLUDE)
foreach(example pydemo counter)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/application/examples/${example}/
    DESTINATION ${METRONOME_EXAMPLES_INSTALL_DIR}/${example})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/cmake/package/examples.cmake
  DESTINATION ${METRONOME_EXAMPLES_INSTALL_DIR} RENAME CMakeLists.txt)

# The CMake package.
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package/ControlModuleConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/ControlModuleConfig.cmake
  INSTALL_DESTINATION ${METRONOME_CMAKE_INSTALL_DIR}
  PATH_VARS METRONOME_SOURCE_INSTALL_DIR CMAKE_INSTALL_INCLUDEDIR METRONOME_MODULE_INSTALL_DIR
    METRONOME_EXAMPLES_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ControlModuleConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/ControlModuleConfig.cmake
  ${CMAKE_BINARY_DIR}/package/ControlModuleConfigVersion.cmake
  ${CMAKE_SOURCE_DIR}/cmake/ControlModule.cmake
  DESTINATION ${METRONOME_CMAKE_INSTALL_DIR})

# The pkg-config file, its prefix found from its own place.
file(RELATIVE_PATH METRONOME_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${METRONOME_PKGCONFIG_INSTALL_DIR}
  ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" METRONOME_PC_TO_PREFIX "${METRONOME_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/control-module.pc.in
  ${CMAKE_BINARY_DIR}/package/control-module.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/control-module.pc
  DESTINATION ${METRONOME_PKGCONFIG_INSTALL_DIR})

# The documentation.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The service: a template unit whose instance names the module, and the user it runs as. With
# the prefix /usr (the Debian package) the unit goes where Debian 12 keeps packages' units.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(METRONOME_UNIT_INSTALL_DIR /lib/systemd/system)
else()
  set(METRONOME_UNIT_INSTALL_DIR lib/systemd/system)
endif()
set(METRONOME_BIN_FULL_DIR ${CMAKE_INSTALL_FULL_BINDIR})
set(METRONOME_MODULE_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${METRONOME_MODULE_INSTALL_DIR})
set(METRONOME_DOC_FULL_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/metronome@.service.in
  ${CMAKE_BINARY_DIR}/package/metronome@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/metronome@.service
  DESTINATION ${METRONOME_UNIT_INSTALL_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/cmake/package/metronome.sysusers
  DESTINATION lib/sysusers.d RENAME metronome.conf)
