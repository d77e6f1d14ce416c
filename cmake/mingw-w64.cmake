# Cross toolchain: 64-bit Windows through MinGW-w64 with POSIX threads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELVARON_CROSS x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELVARON_CROSS}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVARON_CROSS}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVARON_CROSS}-windres)
set(CMAKE_AR ${KELVARON_CROSS}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KELVARON_CROSS}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${KELVARON_CROSS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything is linked statically: the runtime DLLs are not on a Windows machine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(KELVARON_WINE wine)
if(KELVARON_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVARON_WINE})
endif()
