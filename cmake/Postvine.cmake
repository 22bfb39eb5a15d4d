# Helpers shared by every module's CMakeLists.txt.
#
# pv_library(<target> [SOURCES <files>] [PUBLIC <libs>] [PRIVATE <libs>])
#   A static library of the .cpp files of the calling folder (not its subfolders) unless SOURCES
#   names them. Headers are included from the repository root ("tandri/types/jid.hpp").
# pv_test(<target> [LABEL <label>] [SOURCES <files>] [LIBS <libs>] [TIMEOUT <s>])
#   One test program per module from tests/*.cpp; each of its cases is a CTest test under LABEL
#   (default unit), TIMEOUT seconds each. Tests run from the repository root, so ../shared/vectors
#   resolves as in CI.
# pv_fuzz: see PvFuzz.cmake.
# pv_static_deps(<target>)
#   Links a program with the static archives of its libraries where the system has them (see
#   cmake/static-deps-link), libstdc++ and libgcc included, and with the linker options that shrink
#   what the loader does at start. For the service programs, whose start is measured; tests and the
#   sanitizer builds keep the shared libraries.

include("${CMAKE_CURRENT_LIST_DIR}/PvFuzz.cmake")

find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Threads REQUIRED)

# A dropped pv::Result is an error, not a warning.
set(PV_WARNINGS -Wall -Wextra -Werror=unused-result)

option(PV_STATIC_DEPS "Link the service programs with the system's static archives of their libraries" ON)
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" PV_HAVE_PACK_RELATIVE_RELOCS)

function(pv_static_deps target)
  if(NOT PV_STATIC_DEPS)
    return()
  endif()
  # OpenSSL, SQLite and zlib are linked in too: the program ships as one unit with its libraries
  # (as the app bundle does), so their updates come with its own. libcurl, loaded on demand, keeps
  # the system's shared OpenSSL.
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK
               "${PROJECT_SOURCE_DIR}/cmake/static-deps-link protobuf re2 icuuc ssl crypto sqlite3 z --")
  # PIE and RELRO stay; -O1 optimises the hash tables, --gc-sections drops unreferenced sections,
  # and the relative relocations (nearly all that is left) are packed into a few words a page.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:-O1 LINKER:--gc-sections)
  if(PV_HAVE_PACK_RELATIVE_RELOCS)
    target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs)
  endif()
endfunction()

function(pv_warnings target)
  target_compile_options(${target} PRIVATE ${PV_WARNINGS})
endfunction()

function(pv_library target)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${target} PUBLIC ${A_PUBLIC} Threads::Threads PRIVATE ${A_PRIVATE})
  pv_warnings(${target})
endfunction()

function(pv_test target)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  endif()
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(PV_FUZZ)  # the fuzz preset builds and runs the fuzz targets only: the program stays a target
    add_executable(${target} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${target} ${A_SOURCES})
  endif()
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE PV_SHARED_DIR="${PV_SHARED_DIR}" PV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               PV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  pv_warnings(${target})
  if(PV_FUZZ)
    return()
  endif()
  # One CTest test per case, named "<program>.<Suite>.<Case>", so a failure names its case. The
  # cases are listed when ctest runs (PRE_TEST), not at build time: building never runs a test
  # program (a sanitizer or GUI program may not even start outside its test environment).
  # GoogleTest prints "[  SKIPPED ]" for GTEST_SKIP and still exits 0; the pattern makes CTest
  # report such a case as skipped instead of passed.
  gtest_discover_tests(${target}
                       TEST_PREFIX "${target}."
                       WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                       DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
                                  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                                  ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
endfunction()
