# Builds the tarn that every .deb and archive ships: Debian 12's compiler (C++23 as everywhere
# else) against a Debian 11 sysroot, so that the program needs from a system only what glibc
# 2.31 has, plus libgcc_s, and opens libcurl and libcrypto at run time. libstdc++ is linked in:
# the systems it is for have older ones. scripts/lib/portable.sh makes the sysroot and
# configures this:
#   cmake -S . -B build-deb -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/portable.cmake \
#         -DTARN_SYSROOT=DIR -DTARN_PORTABLE_ARCH=x86_64|aarch64
if(NOT TARN_SYSROOT OR NOT EXISTS "${TARN_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "TARN_SYSROOT must name a Debian 11 sysroot (scripts/lib/portable.sh)")
endif()
if(NOT TARN_PORTABLE_ARCH)
  set(TARN_PORTABLE_ARCH ${CMAKE_HOST_SYSTEM_PROCESSOR})
endif()
if(NOT TARN_PORTABLE_ARCH MATCHES "^(x86_64|aarch64)$")
  message(FATAL_ERROR "TARN_PORTABLE_ARCH must be x86_64 or aarch64, not ${TARN_PORTABLE_ARCH}")
endif()
# try_compile runs this file again in a project of its own: hand it the two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARN_SYSROOT TARN_PORTABLE_ARCH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TARN_PORTABLE_ARCH})
set(triplet ${TARN_PORTABLE_ARCH}-linux-gnu)
if(TARN_PORTABLE_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_CXX_COMPILER g++)
else()
  set(CMAKE_CXX_COMPILER ${triplet}-g++)
endif()
set(CMAKE_SYSROOT ${TARN_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_FIND_ROOT_PATH ${TARN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# --sysroot alone is not enough with Debian's compilers: they search their own multiarch
# directories (the build machine's C library, or the cross C library under
# /usr/aarch64-linux-gnu) before the sysroot's. The sysroot's start files and libraries are
# named first, so nothing of Debian 12's C library slips into the link (nor into CMake's own
# checks, such as whether threads need libpthread); libstdc++ is linked in. A packager's own
# flags go in the LDFLAGS variable, which CMake adds to these: given as CMAKE_EXE_LINKER_FLAGS
# they would replace them, and the link would fail its check.
set(sysroot_libs "-B${TARN_SYSROOT}/usr/lib/${triplet}/ -L${TARN_SYSROOT}/usr/lib/${triplet}")
string(APPEND sysroot_libs " -L${TARN_SYSROOT}/lib/${triplet} -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${sysroot_libs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${sysroot_libs}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${sysroot_libs}")

# Read by CMakeLists.txt: the program gets the few C library names libstdc++ wants that glibc
# 2.31 lacks, and a check of every symbol version it needs.
set(TARN_PORTABLE ON)
