# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# flavour, whose C++ runtime has std::thread). VELKOR_WINDOWS_LIBRARIES lists
# the install prefixes of the libraries built for the target (scripts/windows);
# nothing is looked up among the build machine's own libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triplet x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKOR_WINDOWS_LIBRARIES)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet} ${VELKOR_WINDOWS_LIBRARIES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs that run on their own: the C and C++ runtimes and the thread
# library linked in, no DLLs to ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
