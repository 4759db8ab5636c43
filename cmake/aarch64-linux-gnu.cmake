# Builds tarn for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu) and the
# target's libraries and headers from :arm64 multiarch packages (scripts/cross-arm64 installs
# both):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps the target's headers and libraries beside the build machine's, under
# /usr/include/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu; this triplet makes CMake look
# there, and only there for architecture-specific files. Programs are the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Tests (and their discovery by CTest) run the target's programs under qemu's user-mode
# emulation. The build itself never runs a target program: tarn-gen-docs is built for the
# build machine instead.
# The C library's loader and libc.so.6 must come from one build. With libc6:arm64 installed (the
# :arm64 -dev packages bring it) both are in the multiarch directories, and pointing qemu at the
# cross toolchain's root (-L) would pair that root's loader with the multiarch libc.so.6 that
# the loader finds through ld.so.cache: threads then hang. So -L only where there is no
# multiarch C library.
find_program(TARN_QEMU_AARCH64 qemu-aarch64)
if(TARN_QEMU_AARCH64)
  if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TARN_QEMU_AARCH64})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TARN_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
  endif()
endif()
