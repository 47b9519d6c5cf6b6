# Fuzz targets. Each target's corpus replays as a regression test in every
# build (a plain main drives it, so g++ builds it too); a build configured with
# VORN_FUZZ=ON (clang, see scripts/sanitize) also builds the libFuzzer binary
# and runs it for a bounded number of inputs.
option(VORN_FUZZ "Build libFuzzer binaries (clang only) and run them briefly as tests" OFF)
if(VORN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORN_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage for every library the fuzzers link; the fuzzer runtime itself
  # comes in only where a fuzzer is linked.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
set(VORN_FUZZ_LIST "${CMAKE_BINARY_DIR}/fuzzers.txt")
file(WRITE "${VORN_FUZZ_LIST}" "")

# vorn_add_fuzzer(NAME n SOURCES files... [LIBRARIES targets...] CORPUS dir
#                 [RUNS count] [MAX_LEN bytes])
function(vorn_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;RUNS;MAX_LEN" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT F_NAME OR NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "vorn_add_fuzzer needs NAME, SOURCES and CORPUS")
  endif()
  if(NOT IS_ABSOLUTE "${F_CORPUS}")
    set(F_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}")
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 200000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()

  add_executable(${F_NAME}_replay ${F_SOURCES} "${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp")
  target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBRARIES})
  target_include_directories(${F_NAME}_replay PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_options(${F_NAME}_replay PRIVATE ${VORN_WARNINGS})
  add_test(NAME ${F_NAME}.Replay COMMAND ${F_NAME}_replay "${F_CORPUS}")

  if(VORN_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBRARIES})
    target_include_directories(${F_NAME} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
    target_compile_options(${F_NAME} PRIVATE ${VORN_WARNINGS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    # New inputs go to a scratch folder in the build, never into the source tree.
    set(scratch "${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_found")
    file(MAKE_DIRECTORY "${scratch}")
    add_test(NAME ${F_NAME}.Fuzz
             COMMAND ${F_NAME} -runs=${F_RUNS} -seed=1 -max_len=${F_MAX_LEN} -max_total_time=300
                     "-artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-" "${scratch}" "${F_CORPUS}")
    set_tests_properties(${F_NAME}.Fuzz PROPERTIES TIMEOUT 600)
    file(APPEND "${VORN_FUZZ_LIST}" "${F_NAME}\t${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}\t${F_CORPUS}\t${F_MAX_LEN}\n")
  endif()
endfunction()
