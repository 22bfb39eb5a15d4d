# Fuzz targets: real libFuzzer programs, built only by the `fuzz` preset (clang; every library of
# that build is compiled with -fsanitize=fuzzer-no-link,address,undefined, and a fuzz program links
# -fsanitize=fuzzer). Outside that preset pv_fuzz does nothing; scripts/test runs the preset's
# tests after the default ones.
#
# pv_fuzz(<name> SOURCE <file> LIBS <targets> [SEEDS <file>] [DICT <file>])
#   The program <name> and two CTest tests that run it from the repository's build tree on a
#   corpus of their own: <name> (label fault, PV_FUZZ_SECONDS) and <name>_long (label slow,
#   PV_FUZZ_LONG_SECONDS). Inputs may be as long as PV_FUZZ_MAX_LEN bytes. SEEDS is the source of
#   a program <name>_seeds that writes the seed inputs into the directory it is given; the tests
#   run it before fuzzing. DICT is a libFuzzer dictionary (-dict) of the tokens the reader looks
#   for. A crash, leak or sanitizer report fails the test.
option(PV_FUZZ "Build the libFuzzer targets only (the fuzz preset)" OFF)
set(PV_FUZZ_SECONDS 10 CACHE STRING "Length of the fault-label fuzz runs")
set(PV_FUZZ_LONG_SECONDS 300 CACHE STRING "Length of the slow-label fuzz runs")
set(PV_FUZZ_MAX_LEN 131072 CACHE STRING "Longest fuzz input, in bytes")

if(PV_FUZZ)
  add_custom_target(fuzzers)
endif()

function(pv_fuzz name)
  if(NOT PV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "SOURCE;SEEDS;DICT" "LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCE})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(seeds "")
  if(A_SEEDS)
    add_executable(${name}_seeds ${A_SEEDS})
    target_link_libraries(${name}_seeds PRIVATE ${A_LIBS})
    add_dependencies(fuzzers ${name}_seeds)
    set(seeds "$<TARGET_FILE:${name}_seeds>")
  endif()
  set(dict "")
  if(A_DICT)
    set(dict "${CMAKE_CURRENT_SOURCE_DIR}/${A_DICT}")
  endif()
  foreach(run IN ITEMS fault slow)
    if(run STREQUAL fault)
      set(test ${name})
      set(seconds ${PV_FUZZ_SECONDS})
    else()
      set(test ${name}_long)
      set(seconds ${PV_FUZZ_LONG_SECONDS})
    endif()
    add_test(NAME ${test}
             COMMAND "${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.sh" "$<TARGET_FILE:${name}>" "${seconds}"
                     "${PV_FUZZ_MAX_LEN}" "${PROJECT_BINARY_DIR}/fuzz/${test}" "${seeds}" "${dict}")
    math(EXPR limit "${seconds} + 120")
    set_tests_properties(${test} PROPERTIES LABELS ${run} TIMEOUT ${limit})
  endforeach()
endfunction()
