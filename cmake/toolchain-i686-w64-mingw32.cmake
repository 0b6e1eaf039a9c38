# Cross build for 32-bit Windows with Debian's mingw-w64, -posix variant (its
# C++ runtime has std::thread and std::mutex; the -win32 variant has not).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PLXM_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PLXM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLXM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PLXM_MINGW_TRIPLE}-windres)

# Headers and libraries of the target come from the mingw tree and from the
# dependencies built for it (PLXM_WIN_DEPS); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PLXM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's own runtime (libgcc, libstdc++, winpthread) is linked in
# statically, so that every binary imports system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
