# Cross-building veltisp for 64-bit Windows on Debian with mingw-w64 (scripts/build-windows).
#
# The -posix compilers: the default win32 thread model of GCC 12's mingw-w64 has no std::thread or
# std::mutex. Everything is linked statically, so that each .exe runs without libstdc++, libgcc or
# winpthread DLLs beside it (under Wine a missing DLL ends the program with status 53 and no word).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No link time in the PE header: two builds of one commit give the same programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

# ctest runs the .exe files through Wine; the build itself never starts one.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
