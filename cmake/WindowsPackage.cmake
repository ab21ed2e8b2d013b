# WindowsPackage.cmake - the zip an integrator on Windows gets (cpack in a Windows build tree;
# scripts/package-windows.sh makes it from a Release build and tests it):
#
#   metronome-<version>-win32/
#     bin/control_module.dll            the module, stripped, and the row list beside it
#     bin/control_module.dll.rows.tsv
#     bin/winhost.exe                   the model host, built through LoadLibraryA
#     include/control_module.h          the one header a host compiles against
#     include/wave_program.h            the carried program's records, for a host that reads them
#     lib/control_module.def            the exports by name, variables marked DATA
#     lib/libcontrol_module.dll.a       the GNU import library, made from the .def and the DLL
#     src/winhost.c                     the model host's source
#     README.txt                        how to build a host from these files alone
#
# Everything is installed in the component windows_zip, and only that component is packed, so
# install rules of other components stay out of the zip.
set(METRONOME_ZIP_COMPONENT windows_zip)

# The import library made from the module definition file, as an integrator without our build
# would make it (an MSVC host: lib /def:control_module.def /machine:x86).
set(windows_import_library ${CMAKE_BINARY_DIR}/package/libcontrol_module.dll.a)
add_custom_command(OUTPUT ${windows_import_library}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${CMAKE_BINARY_DIR}/modules/control_module.def
    --dllname control_module.dll --output-lib ${windows_import_library}
  DEPENDS control_module
  COMMENT "Import library of control_module.dll from its .def file")
add_custom_target(windows_import_library ALL DEPENDS ${windows_import_library})

configure_file(${CMAKE_SOURCE_DIR}/cmake/windows_package_readme.txt.in
  ${CMAKE_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE CRLF)

install(TARGETS control_module winhost RUNTIME DESTINATION bin COMPONENT ${METRONOME_ZIP_COMPONENT})
install(FILES ${CMAKE_BINARY_DIR}/modules/control_module.dll.rows.tsv DESTINATION bin
  COMPONENT ${METRONOME_ZIP_COMPONENT})
install(FILES ${CMAKE_SOURCE_DIR}/include/control_module.h
  ${CMAKE_SOURCE_DIR}/application/wave_program.h DESTINATION include
  COMPONENT ${METRONOME_ZIP_COMPONENT})
install(FILES ${CMAKE_BINARY_DIR}/modules/control_module.def ${windows_import_library}
  DESTINATION lib COMPONENT ${METRONOME_ZIP_COMPONENT})
install(FILES ${CMAKE_SOURCE_DIR}/host/windows/winhost.c DESTINATION src
  COMPONENT ${METRONOME_ZIP_COMPONENT})
install(FILES ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION .
  COMPONENT ${METRONOME_ZIP_COMPONENT})

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME metronome)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME metronome-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};metronome;${METRONOME_ZIP_COMPONENT};/")
include(CPack)
