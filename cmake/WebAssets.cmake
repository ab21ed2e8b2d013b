# The web view's page and its charting library, compiled into the program so that it serves
# them without reading any file. The library is Debian's libjs-dygraphs.
#   metronome_web_assets(<variable>)  sets <variable> to the generated source that holds them.
function(metronome_web_assets out)
  find_path(DYGRAPHS_DIR dygraph.min.js PATHS /usr/share/javascript/dygraphs NO_DEFAULT_PATH
    REQUIRED)
  set(page ${CMAKE_SOURCE_DIR}/host/web)
  set(web_page_files
    "/index.html|text/html|${page}/index.html"
    "/assets/app.js|text/javascript|${page}/app.js"
    "/assets/style.css|text/css|${page}/style.css"
    "/assets/dygraph.min.js|text/javascript|${DYGRAPHS_DIR}/dygraph.min.js"
    "/assets/dygraph.min.css|text/css|${DYGRAPHS_DIR}/dygraph.min.css")
  set(web_page_deps "")
  set(web_manifest "")
  foreach(entry IN LISTS web_page_files)
    string(REGEX REPLACE "^.*[|]" "" file "${entry}")
    list(APPEND web_page_deps "${file}")
    string(APPEND web_manifest "${entry}\n")
  endforeach()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/web_assets.list CONTENT "${web_manifest}")
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${generated}
            -DMANIFEST=${CMAKE_CURRENT_BINARY_DIR}/web_assets.list
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${web_page_deps} ${CMAKE_CURRENT_BINARY_DIR}/web_assets.list
            ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding the web view's page")
  set(${out} ${generated} PARENT_SCOPE)
endfunction()
