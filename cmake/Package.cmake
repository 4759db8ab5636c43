# The Debian package, built by CPack (scripts/package; scripts/cross-arm64 for arm64). It holds
# what cmake/Install.cmake installs, configured with CMAKE_INSTALL_PREFIX=/usr, plus the
# copyright file and changelog that Debian expects of every package.
set(TARN_PACKAGE_MAINTAINER "tarn maintainers <tarn-maintainers@velmo.com>" CACHE STRING
    "Maintainer of the Debian package: name <address>")
set(TARN_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the package")
set(TARN_DEB_VERSION "${PROJECT_VERSION}-${TARN_PACKAGE_RELEASE}")

# The package's architecture is the target's, which is not the build machine's in a cross
# build: ask dpkg for the name of the compiler's multiarch triplet.
set(tarn_deb_arch "")
find_program(TARN_DPKG_ARCHITECTURE dpkg-architecture)
if(TARN_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(
    COMMAND ${TARN_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
    OUTPUT_VARIABLE tarn_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(tarn_deb_arch STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
  find_program(TARN_DPKG dpkg)
  if(TARN_DPKG)
    execute_process(COMMAND ${TARN_DPKG} --print-architecture
                    OUTPUT_VARIABLE tarn_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

# Debian's changelog, gzipped without name or time stamp; its date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP TARN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(tarn_deb_dir ${CMAKE_BINARY_DIR}/debian)
string(TIMESTAMP TARN_COPYRIGHT_YEAR "%Y" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${tarn_deb_dir}/changelog.Debian
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${tarn_deb_dir}/copyright @ONLY)
add_custom_command(
  OUTPUT ${tarn_deb_dir}/changelog.Debian.gz
  COMMAND gzip -9nkf ${tarn_deb_dir}/changelog.Debian
  DEPENDS ${tarn_deb_dir}/changelog.Debian
  VERBATIM)
add_custom_target(tarn-changelog ALL DEPENDS ${tarn_deb_dir}/changelog.Debian.gz)
install(FILES ${tarn_deb_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The package's own files belong only to the distribution's layout (/usr), which the package
# is built for; an install from source under /usr/local gets none of them.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  install(FILES ${tarn_deb_dir}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Tags that judge a package for Debian's own archive, which this one is not uploaded to.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarn)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the Granary model service")
# CPack puts the summary on the Description line and this text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tarn lists the Granary model catalogue, downloads one variant of a model
with a live progress line, logs in with a Granary account, and manages
Pelta and Brix node integrations through the local agent.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(tarn_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tarn_deb_arch})
endif()
# libcurl and libcrypto are opened at run time, so no tool sees them: named here, by the
# packages that ship the sonames tarn opens (libcurl.so.4 is the OpenSSL flavour's, 7.68 the
# oldest with every call tarn makes; libcrypto.so.3 or, on older releases, libcrypto.so.1.1).
set(tarn_opened "libcurl4 (>= 7.68.0), libssl3 | libssl1.1")
if(TARN_PORTABLE)
  # The program every .deb ships (cmake/portable.cmake) needs of the C library what glibc 2.31
  # has, which its build checks, and libgcc_s; libstdc++ is linked in. dpkg-shlibdeps would
  # name the versions of the build machine's packages instead.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.31), libgcc-s1, ${tarn_opened}")
else()
  # Built for the build machine alone: what it links (libc6, libstdc++6, libgcc-s1) comes from
  # dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${tarn_opened}")
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
