# Shared target helpers. Sources are globbed so that adding a module needs no CMake edit.

function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  # In a unity batch every source is an included file, so g++ takes each file-local type used by a
  # class of that file for one leaking out of a header.
  if(VELMORA_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# velmora_path_constant(<target> <name> <path>)
# A path of this build or source tree that the target's code reads as
# `extern const char* const <name>`: the program a test starts, the sources a benchmark reads when
# run by hand. It is compiled in a file of its own: as a definition on the target's command line the
# path made each of the target's objects miss ccache in a clone in another folder.
function(velmora_path_constant target name path)
  set(_src ${CMAKE_CURRENT_BINARY_DIR}/${target}_${name}.cpp)
  file(GENERATE OUTPUT ${_src} CONTENT "extern const char* const ${name};\nconst char* const ${name} = \"${path}\";\n")
  set_source_files_properties(${_src} PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${_src})
endfunction()

# velmora_shared_pch(<name> DEPS <libs> PCH <headers>)
# A precompiled header compiled once and reused by many targets (velmora_use_pch). A target may reuse
# it when it compiles with the same definitions and code-changing options; DEPS gives the holder
# those of the libraries its users link (rt's, GoogleTest's).
function(velmora_shared_pch name)
  cmake_parse_arguments(A "" "" "DEPS;PCH" ${ARGN})
  set(_src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${_src} CONTENT "// Holds the precompiled header ${name}.\n")
  add_library(${name} OBJECT ${_src})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  velmora_warnings(${name})
  target_precompile_headers(${name} PRIVATE ${A_PCH})
endfunction()

# velmora_use_pch(<target> <shared holder> [own headers...])
# The target's own precompiled header when it names headers, else the shared one of its kind.
function(velmora_use_pch target shared)
  if(ARGN)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  elseif(TARGET ${shared})
    target_precompile_headers(${target} REUSE_FROM ${shared})
    # g++ quietly reads the headers as text when the shared header does not fit the target.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Winvalid-pch>)
  endif()
endfunction()

# velmora_library(<name> [DEPS <public libs>] [PRIVATE_DEPS <libs>] [PCH <headers>])
# Builds a library from include/ and src/**.cpp of the current folder (static unless
# VELMORA_SHARED_LIBS).
function(velmora_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;PCH;SOURCES" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} ${_srcs} ${A_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  velmora_warnings(${name})
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${A_PCH})
  endif()
endfunction()

# Every test program links the whole program's code, and their debug info came to a gigabyte in
# a test build, most of what filled a CI machine's disk. A test's failure names its own file and
# line, and its symbols stay for stacks; the sanitizer trees keep the line tables their reports
# print, and the program itself keeps its debug info.
function(velmora_strip_test_debug target)
  if(NOT VELMORA_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
endfunction()

# Without a session bus address, libdbus (which SDL asks for the session bus when a window opens)
# forks to run dbus-launch. Forked with other threads running, the child can wait forever on a lock
# another thread held at the fork, and the window never opens (a program's start hung so about once
# in thirty under load). An address that does not exist fails at once, and SDL goes on without the
# bus. Every test and smoke run gets it, and hands it to the programs it starts.
set(VELMORA_TEST_BUS "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velmora-tests-no-session-bus")

# velmora_test_part(<name> <part> <gtest filter> [COST <s>])
# Runs the suites of test <name> that the filter selects as a test of their own, <name>.<part>, and
# leaves them out of <name>: two long suites of one program then run side by side. The part keeps
# the test's labels, time limit and environment; it is built by the target <name>.
function(velmora_test_part name part filter)
  cmake_parse_arguments(A "" "COST" "" ${ARGN})
  add_test(NAME ${name}.${part} COMMAND ${name} --gtest_color=no)
  foreach(prop LABELS TIMEOUT ENVIRONMENT)
    get_test_property(${name} ${prop} _value)
    set_tests_properties(${name}.${part} PROPERTIES ${prop} "${_value}")
  endforeach()
  set_property(TEST ${name}.${part} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=${filter}")
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${filter}")
  if(A_COST)
    set_tests_properties(${name}.${part} PROPERTIES COST ${A_COST})
  endif()
endfunction()

# velmora_test(<name> LABEL unit|interop|gui [DEPS <libs>] [TIMEOUT <s>] [SOURCES <files>]
#              [PCH <headers> | NO_PCH] [OPTIMISED] [COMPUTES] [FONTCONFIG])
# One test binary per module folder; without SOURCES it takes every .cpp of the current folder.
# Its files reuse the tests' precompiled header (velmora_test_pch, tests/CMakeLists.txt), compiled
# once; PCH compiles one of the binary's own instead, and NO_PCH is for a binary whose definitions
# the shared header cannot take.
# OPTIMISED (label "optimised") marks a test that judges the optimised program itself (its pictures,
# its timing), which a sanitizer pass may leave to the normal tree (VELMORA_ASAN_SKIP_LABELS).
# COMPUTES marks a binary whose own files compute heavily (a CPU interpreter of kernel text, a reference
# network): in the sanitizer trees, whose tests build at -O0, they compile at -O1, without the shared
# precompiled header, which an -O0 build cannot share with them.
# FONTCONFIG marks a binary that is not a gui test but loads fontconfig's configuration itself: under
# the leak check it preloads support/lsan_preload.c, as the gui tests do (tests/CMakeLists.txt).
# ctest runs the binary once, from the build folder, with VELMORA_SOURCE_DIR set.
function(velmora_test name)
  # SHARED_PCH is the default and still accepted.
  cmake_parse_arguments(A "SHARED_PCH;NO_PCH;OPTIMISED;COMPUTES;FONTCONFIG" "LABEL;TIMEOUT" "DEPS;SOURCES;PCH" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(A_OPTIMISED)
    list(APPEND A_LABEL optimised)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(VELMORA_SANITIZE)
    # Sanitized code runs several times slower; a limit sized for the normal build would cut the
    # slow suites off there.
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  velmora_warnings(${name})
  if(A_COMPUTES AND VELMORA_SANITIZE)
    target_compile_options(${name} PRIVATE -O1)
    set(A_NO_PCH TRUE)
  endif()
  if(NOT A_NO_PCH)
    velmora_use_pch(${name} velmora_test_pch ${A_PCH})
    # g++ 12 reports std::string's inlined copies as out of bounds (-Warray-bounds, -Wstringop-*)
    # only when <string> comes from a precompiled header; the same files compile clean without it.
    target_compile_options(${name} PRIVATE
      "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
  endif()
  velmora_strip_test_debug(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES
    LABELS "${A_LABEL}"
    TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORA_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${VELMORA_TEST_BUS})
  list(FILTER VELMORA_TEST_COSTS INCLUDE REGEX "^${name}=")
  if(VELMORA_TEST_COSTS)
    string(REPLACE "${name}=" "" _cost "${VELMORA_TEST_COSTS}")
    set_tests_properties(${name} PROPERTIES COST ${_cost})
  endif()
  if(VELMORA_SANITIZE)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${VELMORA_SANITIZER_ENV})
  endif()
  if(TARGET velmora_lsan_preload AND ("gui" IN_LIST A_LABEL OR A_FONTCONFIG))
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:velmora_lsan_preload>")
    add_dependencies(${name} velmora_lsan_preload)
  endif()
endfunction()

# velmora_bench(<name> [DEPS <libs>] [SOURCES <files>] [TIMEOUT <seconds>])
# A Google Benchmark program with the shared main (bench/main), which fails a run that reports an
# error; CI runs each once in smoke mode (VELMORA_BENCH_SMOKE=1).
function(velmora_bench name)
  cmake_parse_arguments(A "" "TIMEOUT" "DEPS;SOURCES" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} velmora_bench_main benchmark::benchmark)
  velmora_warnings(${name})
  velmora_strip_test_debug(${name})
  if(VELMORA_TESTS)
    add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=0.001)
    set_tests_properties(${name}_smoke PROPERTIES LABELS bench TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "VELMORA_BENCH_SMOKE=1;VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};${VELMORA_TEST_BUS}")
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(velmora_add_subfolders)
  file(GLOB _children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_c ${_children})
    if(IS_DIRECTORY ${_c} AND EXISTS ${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endfunction()

# velmora_fuzz(<name> [DEPS <libs>] [SOURCES <files>])
# A libFuzzer target (built with clang and VELMORA_FUZZ=ON); scripts/fuzz.sh runs each for a bounded
# time, with fuzz/<name>/corpus as its seed folder when present.
function(velmora_fuzz name)
  cmake_parse_arguments(A "" "TIMEOUT" "DEPS;SOURCES" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT "address" IN_LIST VELMORA_SANITIZE OR NOT "undefined" IN_LIST VELMORA_SANITIZE)
    # Given again after the directory's -fno-sanitize=function, CMake would drop the repeated option
    # and the undefined group would turn the function check back on, which coroutines cannot take.
    target_compile_options(${name} PRIVATE -fsanitize=address,undefined -fno-sanitize=function
      -fno-sanitize-recover=all)
    target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()
