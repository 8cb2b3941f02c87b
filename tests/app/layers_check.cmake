# Fails when a folder includes a header of a folder above it in the order below (docs/modules.md),
# so that every include between two folders runs one way; inside the folders whose files are
# ordered too, when a file includes one after it; and when a folder of sources (or an ordered
# folder's file) is missing from the order. Run by ctest as `cmake -DROOT=<source root> -P layers_check.cmake`.
#
# One entry per folder, lowest first: first the run time and the engine libraries (folders of the
# root, each taken whole: its include/ and src/), then the application's folders below src/. A
# header belongs to a library when its path begins with the library's name (<rt/…>, "libpeerweave/…"),
# else, for a quoted include, to the application folder it lies in; other angle includes are the
# system's and libraries' of outside.
cmake_policy(SET CMP0057 NEW)
set(_libraries rt libpeerweave-core libpeerweave-peer-protocol libpeerweave-utp libpeerweave-tracker-comms
  libpeerweave-dht libpeerweave)
set(_app_layers
  platform records text
  vplayer/core vplayer/subtitles vplayer/demux vplayer/decode vplayer/audio vplayer/shaders vplayer/cuda
  vplayer/render vplayer
  net anilist torrent/provider ui ui/pages updater player player_view
  torrent torrent/debrid torrent/engine tasks app)
set(SRC ${ROOT}/src)
# Inside these folders the files too include one way: each file (by its name without extension,
# lowest first) includes only the headers of its folder listed before it.
set(_files_vplayer caller media_text pump vplayer status hibernation seek tick commands)

# _rank_<folder>: the folder's place in the order.
set(_index 0)
foreach(_layer IN LISTS _libraries _app_layers)
  string(MAKE_C_IDENTIFIER "${_layer}" _id)
  set(_rank_${_id} ${_index})
  math(EXPR _index "${_index} + 1")
endforeach()

set(_bad "")
foreach(_layer IN LISTS _libraries _app_layers)
  string(MAKE_C_IDENTIFIER "${_layer}" _id)
  set(_own ${_rank_${_id}})
  if(_layer IN_LIST _libraries)
    file(GLOB_RECURSE _files ${ROOT}/${_layer}/*.hpp ${ROOT}/${_layer}/*.cpp)
  else()
    file(GLOB _files ${SRC}/${_layer}/*.hpp ${SRC}/${_layer}/*.cpp)
  endif()
  set(_file_order "")
  if(DEFINED _files_${_id})
    set(_file_order ${_files_${_id}})
  endif()
  foreach(_file IN LISTS _files)
    file(RELATIVE_PATH _rel ${ROOT} ${_file})
    get_filename_component(_name "${_file}" NAME_WE)
    set(_own_file -1)
    if(_file_order)
      list(FIND _file_order "${_name}" _own_file)
      if(_own_file LESS 0)
        list(APPEND _bad "${_rel}: its name has no place in the order of ${_layer}")
      endif()
    endif()
    file(STRINGS ${_file} _includes REGEX "^#include [\"<]")
    foreach(_line IN LISTS _includes)
      string(REGEX REPLACE "^#include ([\"<])([^\">]+)[\">].*" "\\1;\\2" _parts "${_line}")
      list(GET _parts 0 _quote)
      list(GET _parts 1 _header)
      string(REGEX REPLACE "/.*" "" _first "${_header}")
      set(_target "")
      if(_first IN_LIST _libraries AND NOT _first STREQUAL _header)
        set(_target ${_first})
      elseif(_quote STREQUAL "\"")
        get_filename_component(_target "${_header}" DIRECTORY)
      endif()
      if(_target STREQUAL "")
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "${_target}" _tid)
      if(DEFINED _rank_${_tid} AND _rank_${_tid} GREATER _own)
        list(APPEND _bad "${_rel} (${_layer}) includes ${_header} (${_target})")
      endif()
      if(_own_file GREATER_EQUAL 0 AND _target STREQUAL _layer)
        get_filename_component(_header_name "${_header}" NAME_WE)
        list(FIND _file_order "${_header_name}" _header_rank)
        if(_header_rank GREATER _own_file)
          list(APPEND _bad "${_rel} includes ${_header}, a file after it in the order of ${_layer}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

file(GLOB_RECURSE _all RELATIVE ${SRC} ${SRC}/*.hpp ${SRC}/*.cpp)
foreach(_file IN LISTS _all)
  get_filename_component(_folder "${_file}" DIRECTORY)
  if(NOT _folder STREQUAL "" AND NOT _folder IN_LIST _app_layers)
    list(APPEND _bad "src/${_file}: its folder ${_folder} has no place in the order")
  endif()
endforeach()
file(GLOB _roots LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/libpeerweave* ${ROOT}/rt)
foreach(_lib IN LISTS _roots)
  if(IS_DIRECTORY ${ROOT}/${_lib} AND NOT _lib IN_LIST _libraries)
    list(APPEND _bad "${_lib}: this library has no place in the order")
  endif()
endforeach()
if(_bad)
  list(REMOVE_DUPLICATES _bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "lower layers include higher ones:\n  ${_text}")
endif()
