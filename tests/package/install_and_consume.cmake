# Installs the build tree into a fresh prefix, then builds and runs a separate project against the
# installed package (find_package(hrstrain)). Run with cmake -P and:
#   BUILD_DIR       the configured and built hrstrain tree
#   WORK_DIR        scratch folder (emptied first)
#   CONSUMER_DIR    the consumer project's sources
#   CXX_COMPILER    the compiler of the build
#   VERSION         project()'s VERSION of the build: what the package must report
#   SANITIZE        HRSTRAIN_SANITIZE of the build ("" or "address"/"thread")
cmake_minimum_required(VERSION 3.16)

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(STEP_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run_step("cmake --install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# The package's files, and no header or library left in the build or source trees used.
foreach(file lib/cmake/hrstrain/hrstrainConfig.cmake lib/cmake/hrstrain/hrstrainConfigVersion.cmake
             lib/cmake/hrstrain/hrstrainTargets.cmake include/hrstrain/common/version.h
             include/hrstrain/scan/scan_loop.h bin/hrstrain bin/hrstrain-refine bin/hrstrain-map)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE exported "${prefix}/lib/cmake/hrstrain/*.cmake")
foreach(file ${exported})
  file(READ "${file}" text)
  get_filename_component(source_dir "${CONSUMER_DIR}/../../.." ABSOLUTE)
  foreach(tree "${BUILD_DIR}" "${source_dir}")
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} refers to ${tree}: the package is not self-contained")
    endif()
  endforeach()
endforeach()

# The installed programs print the one version.
foreach(program hrstrain hrstrain-refine hrstrain-map)
  run_step("${program} --version" "${prefix}/bin/${program}" --version)
  if(NOT STEP_OUTPUT STREQUAL "${program} ${VERSION}\n")
    message(FATAL_ERROR
      "${program} --version printed '${STEP_OUTPUT}', not '${program} ${VERSION}'")
  endif()
endforeach()

set(flags "")
if(SANITIZE STREQUAL "address")
  set(flags "-fsanitize=address,undefined")
elseif(SANITIZE STREQUAL "thread")
  set(flags "-fsanitize=thread")
endif()

# configure(dir requested_version result_var): configures the consumer asking for that version.
function(configure dir requested result_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${dir}"
      -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
      "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}"
      "-DREQUESTED_VERSION=${requested}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${status} PARENT_SCOPE)
  set(CONFIGURE_OUTPUT "${out}\n${err}" PARENT_SCOPE)
endfunction()

# The version file: the same major.minor is found, a later minor or another major is not.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
math(EXPR next_minor "${minor} + 1")
math(EXPR next_major "${major} + 1")
foreach(refused "${major}.${next_minor}" "${next_major}.0")
  configure("${WORK_DIR}/refused-${refused}" "${refused}" status)
  if(status EQUAL 0)
    message(FATAL_ERROR "find_package(hrstrain ${refused}) accepted version ${VERSION}")
  endif()
endforeach()

configure("${WORK_DIR}/consumer" "${major}.${minor}" status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the consumer failed:\n${CONFIGURE_OUTPUT}")
endif()
run_step("building the consumer" ${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run_step("the consumer" "${WORK_DIR}/consumer/consumer")
if(NOT STEP_OUTPUT STREQUAL "consumer of hrstrain ${VERSION}: ok\n")
  message(FATAL_ERROR "the consumer printed '${STEP_OUTPUT}'")
endif()
message(STATUS "installed package of hrstrain ${VERSION} builds and runs a consumer")
