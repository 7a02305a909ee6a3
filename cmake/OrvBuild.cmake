# Compiler settings shared by every layer, the ccache hook-up, and the helpers
# that declare a layer's library, its test executable and its benchmarks.

# ccache, when present. The base directory is the source root, so a build in a
# second clone of the repository hits the same cache entries; hash_dir is off
# because the working directory is named in debug information only.
find_program(ORV_CCACHE ccache)
if(ORV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${ORV_CCACHE})
endif()

# Debug builds are the test builds: optimised enough that the sanitizers run
# the suite quickly, with line tables for readable reports.
set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g1")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# Source paths are recorded relative to the source root (locations in
# exceptions and log entries, debug information), which also keeps object
# files identical between clones. ccache hands the compiler paths relative to
# the build folder, hence the second map.
file(RELATIVE_PATH ORV_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" ORV_SOURCE_FROM_BUILD "${ORV_SOURCE_FROM_BUILD}")
add_library(orv_build_options INTERFACE)
target_compile_options(orv_build_options INTERFACE
  -Wall -Wextra -Werror
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
  -ffile-prefix-map=${ORV_SOURCE_FROM_BUILD}/=
)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Debug-only checks of the callers' preconditions (ORV_ASSERT).
  target_compile_definitions(orv_build_options INTERFACE ORV_DEBUG_CHECKS=1)
endif()
if(ORV_SANITIZE)
  set(ORV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  target_compile_options(orv_build_options INTERFACE ${ORV_SANITIZER_FLAGS})
  target_link_options(orv_build_options INTERFACE ${ORV_SANITIZER_FLAGS})
endif()
if(ORV_FUZZ)
  # libFuzzer builds (clang only): every object carries the coverage
  # instrumentation the fuzzer steers by; the targets link the fuzzer's main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORV_FUZZ needs clang (cmake --preset fuzz)")
  endif()
  target_compile_options(orv_build_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Code that only tests the foundation (tests, their helpers, benchmarks in
# the test build, fuzz replays) compiles at -O0 in Debug builds: it takes
# a fraction of the compile time of -O1 with the sanitizers, and the code
# under test keeps its -O1.
add_library(orv_test_code_options INTERFACE)
target_compile_options(orv_test_code_options INTERFACE $<$<CONFIG:Debug>:-O0> -Winvalid-pch)

# orv_layer_library(<name> SOURCES ...): one static library per layer.
function(orv_layer_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC orv_build_options ${ARG_DEPENDS})
endfunction()

# orv_folder_library(<name> FOLDER <dir> DEPENDS ...): the static library of
# one folder of a layer: its modules and their Linux layers. Only the folder
# itself is on its users' include path; the folders below come through
# DEPENDS, so including a header from a folder above fails to compile.
function(orv_folder_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_FOLDER}/*.cpp ${ARG_FOLDER}/linux/*.cpp)
  orv_layer_library(${name} SOURCES ${sources} DEPENDS ${ARG_DEPENDS})
  target_include_directories(${name} PUBLIC ${ARG_FOLDER})
endfunction()

# orv_folder(<folder> DEPENDS ...): a folder of the foundation (orv/src/<folder>)
# as the library orv_<folder>, with the test executable orv_<folder>_tests
# over orv/tests/<folder>/*.cpp when that folder has tests. The folder's tests
# link the shared test helpers (orv_test_support), which see the whole
# foundation; fuzz targets and benchmarks are collected by their own lists.
function(orv_folder folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  orv_folder_library(orv_${folder} FOLDER src/${folder} DEPENDS ${ARG_DEPENDS})
  file(GLOB tests CONFIGURE_DEPENDS tests/${folder}/*.cpp)
  if(tests AND ORV_BUILD_TESTS)
    orv_layer_tests(orv_${folder}_tests LIBRARY orv_test_support SOURCES ${tests})
    target_link_libraries(orv_${folder}_tests PRIVATE orv_${folder})
  endif()
endfunction()

# orv_layer_tests(<name> LIBRARY <lib> SOURCES ...): one GoogleTest executable
# per layer. Its sources reuse the precompiled GoogleTest header of the test
# helpers (orv_test_support), and CTest runs it one test suite per process:
# a test's name in CTest is its suite's (ctest -R XmlWriter), which saves the
# start-up of a sanitized process for every single test.
function(orv_layer_tests name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LIBRARY" "SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ORV_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORV_UNITY_TESTS_BATCH})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARY} orv_test_code_options GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ORV_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/testdata")
  if(TARGET orv_test_support)
    target_precompile_headers(${name} REUSE_FROM orv_test_support)
  endif()
  orv_add_test_suites(${name})
endfunction()

# The environment of every test process: halt on the first sanitizer report.
set(ORV_TEST_ENVIRONMENT
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")

# orv_add_test_suites(<executable>): registers one CTest test per GoogleTest
# suite of the executable. The suites are listed when ctest starts (the
# executable's --gtest_list_tests, read again whenever it was rebuilt), as
# GoogleTest's own PRE_TEST discovery does.
function(orv_add_test_suites target)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(ORV_SUITES_EXECUTABLE \"$<TARGET_FILE:${target}>\")
set(ORV_SUITES_LIST_FILE \"${list_file}\")
set(ORV_SUITES_WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\")
set(ORV_SUITES_ENVIRONMENT \"${ORV_TEST_ENVIRONMENT}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/OrvTestSuites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# orv_fuzz_targets(REPLAY <program> LIBRARY <lib> SOURCES ...): the fuzz
# targets of one layer (each source defines LLVMFuzzerTestOneInput; its seeds
# and every input that once crashed it lie in testdata/fuzz/<target>/), linked
# with the layer's library and the helpers of orv/fuzz/support.
# - Fuzz build (ORV_FUZZ, cmake --preset fuzz): one libFuzzer program per
#   target; scripts/fuzz runs them.
# - Test build: the targets are compiled into the one replay program, their
#   entry points renamed after the target, and each target's corpus folder is
#   a CTest test ("fuzz.<target>") that feeds every file through it under the
#   sanitizers.
function(orv_fuzz_targets)
  cmake_parse_arguments(ARG "" "REPLAY;LIBRARY" "SOURCES" ${ARGN})
  set(support ${CMAKE_SOURCE_DIR}/orv/fuzz/support)
  set(corpora ${CMAKE_SOURCE_DIR}/testdata/fuzz)
  if(ORV_FUZZ)
    foreach(source IN LISTS ARG_SOURCES)
      get_filename_component(target ${source} NAME_WE)
      add_executable(${target} ${source})
      target_include_directories(${target} PRIVATE ${support})
      target_link_libraries(${target} PRIVATE ${ARG_LIBRARY})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    endforeach()
    return()
  endif()

  # The replay program: the targets' entry points, renamed, in one table.
  set(entries "")
  set(table "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(target ${source} NAME_WE)
    set_source_files_properties(${source} PROPERTIES COMPILE_DEFINITIONS
      "LLVMFuzzerTestOneInput=${target}_test_one_input;LLVMFuzzerInitialize=${target}_initialize")
    string(APPEND entries
      "extern \"C\" int ${target}_test_one_input(const uint8_t* data, size_t size);\n"
      "extern \"C\" __attribute__((weak)) int ${target}_initialize(int* argc, char*** argv);\n")
    string(APPEND table "    {\"${target}\", ${target}_test_one_input, ${target}_initialize},\n")
    add_test(NAME fuzz.${target} COMMAND ${ARG_REPLAY} ${target} ${corpora}/${target})
    set_tests_properties(fuzz.${target} PROPERTIES ENVIRONMENT "${ORV_TEST_ENVIRONMENT}")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${ARG_REPLAY}_targets.cpp CONTENT
"// Made by orv_fuzz_targets (cmake/OrvBuild.cmake): the fuzz targets of this build.
#include \"orv_fuzz_replay.h\"

${entries}
const orv_fuzz::target orv_fuzz::targets[] = {
${table}    {nullptr, nullptr, nullptr},
};
" @ONLY)
  add_executable(${ARG_REPLAY} ${support}/orv_fuzz_replay.cpp ${CMAKE_CURRENT_BINARY_DIR}/${ARG_REPLAY}_targets.cpp
    ${ARG_SOURCES})
  target_include_directories(${ARG_REPLAY} PRIVATE ${support})
  target_link_libraries(${ARG_REPLAY} PRIVATE ${ARG_LIBRARY} orv_test_code_options)
endfunction()

# orv_layer_folder(<layer> <folder> BASE <target> DEPENDS <folders>...): one
# folder of a layer above the foundation (siplib, tesselcore): src/<folder>
# as the library <layer>_<folder>, which sees its own headers, those of the
# named folders of the same layer and everything of <target> (the layers
# below), so an include upward does not compile. A folder without sources
# yet (headers of a seam only, or still empty) is an interface library.
# Tests: tests/<folder>/*_test.cpp form <layer>_<folder>_tests; the other
# sources of tests/<folder> are test helpers (<layer>_<folder>_test_helpers).
# A folder's tests see the test headers and link the test helpers of every
# folder below it.
function(orv_layer_folder layer folder)
  cmake_parse_arguments(ARG "" "BASE" "DEPENDS" ${ARGN})
  set(name ${layer}_${folder})
  set(below "")
  foreach(dependency IN LISTS ARG_DEPENDS)
    get_property(closure GLOBAL PROPERTY ORV_LAYER_BELOW_${layer}_${dependency})
    list(APPEND below ${dependency} ${closure})
  endforeach()
  list(REMOVE_DUPLICATES below)
  set_property(GLOBAL PROPERTY ORV_LAYER_BELOW_${layer}_${folder} ${below})
  set_property(GLOBAL APPEND PROPERTY ORV_LAYER_FOLDERS_${layer} ${folder})
  list(TRANSFORM ARG_DEPENDS PREPEND ${layer}_ OUTPUT_VARIABLE libraries)

  file(GLOB sources CONFIGURE_DEPENDS src/${folder}/*.cpp src/${folder}/linux/*.cpp)
  if(sources)
    orv_folder_library(${name} FOLDER src/${folder} DEPENDS ${ARG_BASE} ${libraries})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE src/${folder})
    target_link_libraries(${name} INTERFACE ${ARG_BASE} ${libraries})
  endif()

  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS tests/${folder}/*.cpp)
  list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$")
  if(helpers)
    add_library(${name}_test_helpers STATIC ${helpers})
    target_link_libraries(${name}_test_helpers PUBLIC ${name} orv_test_support PRIVATE orv_test_code_options)
    target_include_directories(${name}_test_helpers PUBLIC tests/${folder})
    target_precompile_headers(${name}_test_helpers REUSE_FROM orv_test_support)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS tests/${folder}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  orv_layer_tests(${name}_tests LIBRARY orv_test_support SOURCES ${tests})
  target_link_libraries(${name}_tests PRIVATE ${name})
  foreach(lower IN LISTS folder below)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${lower})
      target_include_directories(${name}_tests PRIVATE tests/${lower})
    endif()
    if(TARGET ${layer}_${lower}_test_helpers)
      target_link_libraries(${name}_tests PRIVATE ${layer}_${lower}_test_helpers)
    endif()
  endforeach()
endfunction()
