# Every outside library the project uses, found once here (all from Debian 12 packages).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(EXPAT REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SDL2 REQUIRED)
find_package(X11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(FRIBIDI REQUIRED IMPORTED_TARGET fribidi)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
# The reference subtitle renderer of the tests and benchmarks only.
pkg_check_modules(LIBASS REQUIRED IMPORTED_TARGET libass)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(MINIUPNPC IMPORTED_TARGET miniupnpc)
# FFmpeg headers only: the player loads the libraries at run time.
pkg_check_modules(AVFORMAT REQUIRED libavformat)

# Dear ImGui 1.86 as Debian ships it: core plus the SDL2 and OpenGL3 back ends in one static library.
add_library(velmora_imgui INTERFACE)
target_include_directories(velmora_imgui SYSTEM INTERFACE /usr/include/imgui /usr/include/stb)
# Its font atlas calls stb's rect packer and TrueType reader, so stb follows it on the link line.
target_link_libraries(velmora_imgui INTERFACE imgui stb SDL2::SDL2 PkgConfig::EPOXY ${CMAKE_DL_LIBS})

# stb (header-only in Debian's libstb-dev, with a shared library for the implementation).
add_library(velmora_stb INTERFACE)
target_include_directories(velmora_stb SYSTEM INTERFACE /usr/include/stb)
target_link_libraries(velmora_stb INTERFACE stb)

if(CMAKE_BUILD_TYPE MATCHES "Debug|RelWithDebInfo")
  # Keep debug info small: it is most of the link time and the ccache size.
  add_compile_options(-g1)
endif()
if(VELMORA_SANITIZE)
  string(REPLACE ";" "," _san "${VELMORA_SANITIZE}")
  # Every finding stops the program: a report that is printed and passed over lets its test pass.
  add_compile_options(-fsanitize=${_san} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_san})
  if("address" IN_LIST VELMORA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The same checks as calls into the run time instead of inline code: the tree compiled in a
    # twelfth less processor time, and its suites ran 3% longer.
    add_compile_options(-fsanitize-address-outline-instrumentation)
  endif()
  # The run-time side of the same rule, for every test of the tree and what it starts: the first
  # finding ends the program with a stack (a data race too, not only its exit code at the end).
  # Third-party frames that ThreadSanitizer cannot see into are in tests/tsan.supp; it prints the
  # entries that matched at exit, which the sanitizer pass sums up. The leak check has no
  # suppressions: what libraries keep or lose of their own is handled by tests/support/lsan_preload.c.
  # clang 16's run time does not find llvm-symbolizer through PATH on Debian 12 ("invalid path to
  # external symbolizer") and prints stacks of bare addresses; it is named outright.
  find_program(VELMORA_LLVM_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer)
  set(_sym "")
  if(VELMORA_LLVM_SYMBOLIZER)
    set(_sym ":external_symbolizer_path=${VELMORA_LLVM_SYMBOLIZER}")
  endif()
  # A sanitizer's own end (a finding, or LeakSanitizer failing at exit) exits with 66, as
  # ThreadSanitizer does by default, not with a failed test's 1: scripts/sanitizer_pass.sh tells
  # them apart by it. As it dies, the address sanitizer prints the process's memory map, which
  # places the bare addresses of a crash inside the sanitizer itself (LeakSanitizer's tracer).
  set(VELMORA_SANITIZER_ENV
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:exitcode=66:print_module_map=1${_sym}"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1${_sym}"
    "TSAN_OPTIONS=halt_on_error=1:print_suppressions=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp${_sym}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16
     AND "undefined" IN_LIST VELMORA_SANITIZE)
    # clang 14's function sanitizer cannot instrument coroutines ("Cannot represent a difference
    # across sections"); every other check of the undefined group stays on.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
