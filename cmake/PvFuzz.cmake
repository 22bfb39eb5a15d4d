# pv_fuzz(<name> SOURCES <files, relative to the repository root> [LIBS <link flags>] [SECONDS <n>])
#
# A `fault`-labelled CTest test that builds a libFuzzer target with clang++ (the main build uses
# g++, so the sources are compiled again, instrumented, into the build tree) and runs it for a
# bounded time. The first source is the fuzz target; a crash, leak or sanitizer report fails it.
find_program(PV_CLANGXX NAMES clang++ clang++-14)

function(pv_fuzz name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT PV_CLANGXX)
    message(STATUS "clang++ not found: fuzz test ${name} is not registered")
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  list(JOIN A_SOURCES " " sources)
  list(JOIN A_LIBS " " libs)
  add_test(NAME ${name}
           COMMAND "${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.sh" "${PV_CLANGXX}" "${PROJECT_SOURCE_DIR}"
                   "${PROJECT_BINARY_DIR}/fuzz/${name}" "${A_SECONDS}" "${sources}" "${libs}")
  set_tests_properties(${name} PROPERTIES LABELS fault TIMEOUT 300)
endfunction()
