# Fails when a VELMORA_TEST_* switch is read anywhere but through rt::test_switch, the one place that
# leaves them out of builds without tests. Run by ctest as
# `cmake -DROOT=<source folder> -P test_switches_check.cmake`.
set(_bad "")
file(GLOB_RECURSE _files ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/rt/*.cpp ${ROOT}/rt/*.hpp
     ${ROOT}/libpeerweave*/*.cpp ${ROOT}/libpeerweave*/*.hpp)
foreach(_file IN LISTS _files)
  if(_file MATCHES "/rt/src/test_switches\\.cpp$")
    continue()
  endif()
  file(STRINGS ${_file} _reads REGEX "getenv\\(\"VELMORA_TEST_")
  if(_reads)
    file(RELATIVE_PATH _rel ${ROOT} ${_file})
    list(APPEND _bad "${_rel}")
  endif()
endforeach()
if(_bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "test switches read directly (use rt::test_switch):\n  ${_text}")
endif()
