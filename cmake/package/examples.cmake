# Builds the example applications installed beside this file, each as a module of its own,
# against the installed package:
#   cmake -S <this folder> -B build && cmake --build build
# The modules and their row lists land in build/modules/; `metronome run --module
# build/modules/libexample_counter.so` runs one. Copy a folder to start an application of your own.
cmake_minimum_required(VERSION 3.20)
project(metronome_examples LANGUAGES C CXX)

find_package(ControlModule REQUIRED)

foreach(app wave pydemo counter)
  add_control_module(example_${app} APP_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${app}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${app}/Config0.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${app}/Res0.cpp)
endforeach()
