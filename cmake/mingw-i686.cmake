# mingw-i686.cmake - cross build for 32-bit Windows on x86 with mingw-w64.
#
# The posix threading flavour of the compilers is named explicitly: with GCC 12 only that
# flavour has std::thread and std::mutex, which the test suites use. The module itself calls
# the Win32 services directly and links the compiler's runtime statically, so it imports
# nothing of that flavour. Tests run under Wine unless another emulator is given.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(METRONOME_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${METRONOME_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${METRONOME_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${METRONOME_MINGW_PREFIX}-windres)
set(CMAKE_AR ${METRONOME_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${METRONOME_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${METRONOME_MINGW_PREFIX}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${METRONOME_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
