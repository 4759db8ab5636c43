# What `cmake --install` puts in place: the program, its completion scripts for bash, zsh and
# fish, and its manual page. tarn-gen-docs writes the scripts and the page at build time from
# the command tree itself, so they always describe the program they are installed with. It
# must run on the build machine: when tarn is built for another machine, tarn-gen-docs is
# built a second time, natively, and no emulator is needed.
include(GNUInstallDirs)

# The tree and the parser only: a host build of the generator compiles neither the services
# nor their libraries' headers.
add_library(tarn_docs STATIC ${PROJECT_SOURCE_DIR}/tools/gen-docs/docs.cpp
                             ${PROJECT_SOURCE_DIR}/src/cmd/root/tree.cpp)
target_include_directories(tarn_docs PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarn_docs PUBLIC tarn_cli)

if(CMAKE_CROSSCOMPILING)
  set(TARN_HOST_GEN_DOCS "" CACHE FILEPATH
      "tarn-gen-docs built for the build machine (empty: build it here with the host compiler)")
  set(TARN_HOST_CXX "c++" CACHE STRING "C++ compiler of the build machine, for tarn-gen-docs")
endif()

if(NOT CMAKE_CROSSCOMPILING)
  add_executable(tarn-gen-docs ${PROJECT_SOURCE_DIR}/tools/gen-docs/main.cpp)
  target_link_libraries(tarn-gen-docs PRIVATE tarn_docs)
  set(tarn_gen_docs $<TARGET_FILE:tarn-gen-docs>)
  set(tarn_gen_docs_deps tarn-gen-docs)
elseif(TARN_HOST_GEN_DOCS)
  set(tarn_gen_docs ${TARN_HOST_GEN_DOCS})
  set(tarn_gen_docs_deps ${TARN_HOST_GEN_DOCS})
else()
  include(ExternalProject)
  # The settings that reach the texts must be the target build's. The sealing key is left
  # out: no text shows it, and the host build checks only its form.
  set(host_args -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_TESTS=OFF
                -DCMAKE_CXX_COMPILER=${TARN_HOST_CXX})
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND host_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  foreach(v TARN_AGENT_HOST TARN_AGENT_PORT TARN_AUTH_URL TARN_MODEL_URL TARN_FILE_HOST_URL
            TARN_FINAL_DIR)
    list(APPEND host_args "-D${v}=${${v}}")
  endforeach()
  set(host_dir ${CMAKE_BINARY_DIR}/host)
  ExternalProject_Add(tarn_host_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${host_dir}
    CMAKE_ARGS ${host_args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${host_dir} --target tarn-gen-docs
    # Always asked, so an edit to the tree reaches the generator; its own build is incremental.
    BUILD_ALWAYS TRUE
    BUILD_BYPRODUCTS ${host_dir}/tarn-gen-docs
    INSTALL_COMMAND "")
  set(tarn_gen_docs ${host_dir}/tarn-gen-docs)
  set(tarn_gen_docs_deps tarn_host_tools ${host_dir}/tarn-gen-docs)
endif()

# The page's date honours SOURCE_DATE_EPOCH, so a package can be built reproducibly.
string(TIMESTAMP TARN_DOCS_DATE "%Y-%m-%d" UTC)
set(TARN_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
set(tarn_docs_files ${TARN_DOCS_DIR}/tarn.bash ${TARN_DOCS_DIR}/_tarn ${TARN_DOCS_DIR}/tarn.fish
                    ${TARN_DOCS_DIR}/tarn.1)
add_custom_command(
  OUTPUT ${tarn_docs_files} ${TARN_DOCS_DIR}/tarn.1.gz
  COMMAND ${tarn_gen_docs} ${TARN_DOCS_DIR} ${TARN_DOCS_DATE}
  # -n: no name or time stamp inside, so the same page compresses to the same bytes.
  COMMAND gzip -9nkf ${TARN_DOCS_DIR}/tarn.1
  DEPENDS ${tarn_gen_docs_deps}
  COMMENT "Writing tarn's completion scripts and manual page"
  VERBATIM)
add_custom_target(tarn-docs ALL DEPENDS ${tarn_docs_files} ${TARN_DOCS_DIR}/tarn.1.gz)

# Debian's zsh reads packaged completions from vendor-completions and reads site-functions only
# under /usr/local; other systems' zsh reads site-functions under its own prefix.
if(NOT DEFINED TARN_ZSH_COMPLETION_DIR)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(TARN_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  else()
    set(TARN_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  endif()
endif()

install(TARGETS tarn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TARN_DOCS_DIR}/tarn.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarn)
install(FILES ${TARN_DOCS_DIR}/_tarn DESTINATION ${TARN_ZSH_COMPLETION_DIR})
install(FILES ${TARN_DOCS_DIR}/tarn.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${TARN_DOCS_DIR}/tarn.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TARN_BUILD_TESTS)
  find_program(TARN_GROFF groff)
  if(TARN_GROFF)
    # groff reports warnings on standard error and still succeeds, so any output fails.
    add_test(NAME man_page_renders_without_warnings
             COMMAND sh -c "out=$(\"$0\" -ww -man -z \"$1\" 2>&1) && [ -z \"$out\" ] || { printf '%s\\n' \"$out\"; exit 1; }"
                     ${TARN_GROFF} ${TARN_DOCS_DIR}/tarn.1)
    set_tests_properties(man_page_renders_without_warnings PROPERTIES LABELS unit)
  endif()
endif()
