# Precompiled third-party headers, each set compiled once per build tree and
# shared by every target that can use it.
#
# GCC takes a precompiled header only when each macro defined on the command
# line that built it is defined the same way where it is used, so there is
# one header set per combination of the usage requirements that matter:
# Asio's definitions (ov_asio) and GoogleTest's (GTest::gtest). A target's
# set follows from what it links, directly or through its libraries' public
# usage requirements; a target that links neither, or whose libraries bring
# threading flags of their own (GTK's -pthread), compiles without one, as
# before. Only third-party and standard headers go in: a project header
# here would rebuild every file on each of its edits.
#
# ov_share_precompiled_headers() runs once, after every target is defined.

set(OV_PCH_STD_HEADERS
  <algorithm> <array> <chrono> <cstdint> <cstring> <expected> <functional> <map> <memory>
  <mutex> <optional> <span> <string> <string_view> <thread> <utility> <variant> <vector>)
set(OV_PCH_ASIO_HEADERS <asio.hpp> <asio/experimental/awaitable_operators.hpp>)
set(OV_PCH_GTEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)

# The targets that `target` takes compile-time usage requirements from:
# what it links, and what those export, transitively. Link-only entries
# ($<LINK_ONLY:...>) carry no compile flags and are left out.
function(_ov_pch_usage_closure target out)
  set(_seen "")
  set(_todo "")
  get_target_property(_direct ${target} LINK_LIBRARIES)
  if(_direct)
    list(APPEND _todo ${_direct})
  endif()
  while(_todo)
    list(POP_FRONT _todo _lib)
    if(_lib MATCHES "^\\$<TARGET_NAME_IF_EXISTS:([^>]+)>$")
      set(_lib ${CMAKE_MATCH_1})
    endif()
    if(_lib MATCHES "^\\$<LINK_ONLY:" OR _lib MATCHES "^::@")
      continue()
    endif()
    if(NOT TARGET "${_lib}")
      # An imported target this folder cannot see may bring any flags.
      if(_lib MATCHES "::")
        list(APPEND _seen "<unknown>")
      endif()
      continue()
    endif()
    get_target_property(_aliased ${_lib} ALIASED_TARGET)
    if(_aliased)
      set(_lib ${_aliased})
    endif()
    if(_lib IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_lib})
    get_target_property(_next ${_lib} INTERFACE_LINK_LIBRARIES)
    if(_next)
      list(APPEND _todo ${_next})
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# Whether compile options or definitions bring _REENTRANT (-pthread defines
# it), which the C library's headers test.
function(_ov_pch_threads_flags opts defs out)
  set(${out} FALSE PARENT_SCOPE)
  if("-pthread" IN_LIST opts OR "-D_REENTRANT" IN_LIST opts OR "_REENTRANT" IN_LIST defs)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(_ov_pch_owner name)
  set(_src ${CMAKE_BINARY_DIR}/ov_pch/${name}.cpp)
  if(NOT EXISTS ${_src})
    file(WRITE ${_src} "")
  endif()
  add_library(${name} OBJECT ${_src})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

function(ov_share_precompiled_headers)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  # Resolve aliases so that the closure below can compare names.
  set(_gtest_targets "")
  foreach(_t GTest::gtest GTest::gmock GTest::gtest_main GTest::gmock_main GTest::GTest GTest::Main)
    if(TARGET ${_t})
      get_target_property(_aliased ${_t} ALIASED_TARGET)
      if(_aliased)
        list(APPEND _gtest_targets ${_aliased})
      else()
        list(APPEND _gtest_targets ${_t})
      endif()
    endif()
  endforeach()

  ov_compiled_targets(${CMAKE_SOURCE_DIR} _targets)

  _ov_pch_owner(ov_pch_asio ov_asio)
  target_precompile_headers(ov_pch_asio PRIVATE ${OV_PCH_ASIO_HEADERS} ${OV_PCH_STD_HEADERS})
  _ov_pch_owner(ov_pch_asio_gtest ov_asio GTest::gtest GTest::gmock)
  target_precompile_headers(ov_pch_asio_gtest PRIVATE ${OV_PCH_ASIO_HEADERS} ${OV_PCH_GTEST_HEADERS}
                            ${OV_PCH_STD_HEADERS})
  _ov_pch_owner(ov_pch_gtest GTest::gtest GTest::gmock)
  target_precompile_headers(ov_pch_gtest PRIVATE ${OV_PCH_GTEST_HEADERS} ${OV_PCH_STD_HEADERS})

  foreach(_target ${_targets})
    get_target_property(_own ${_target} PRECOMPILE_HEADERS)
    get_target_property(_reuse ${_target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(_own OR _reuse OR _target STREQUAL "ov_asio")
      continue()
    endif()
    _ov_pch_usage_closure(${_target} _closure)
    set(_asio FALSE)
    set(_gtest FALSE)
    set(_threads_flags FALSE)
    if("<unknown>" IN_LIST _closure)
      continue()
    endif()
    foreach(_lib ${_closure})
      if(_lib STREQUAL "ov_asio")
        set(_asio TRUE)
      elseif(_lib IN_LIST _gtest_targets)
        set(_gtest TRUE)
      endif()
      get_target_property(_opts ${_lib} INTERFACE_COMPILE_OPTIONS)
      get_target_property(_defs ${_lib} INTERFACE_COMPILE_DEFINITIONS)
      _ov_pch_threads_flags("${_opts}" "${_defs}" _threads)
      if(_threads)
        set(_threads_flags TRUE)
      endif()
    endforeach()
    get_target_property(_opts ${_target} COMPILE_OPTIONS)
    get_target_property(_defs ${_target} COMPILE_DEFINITIONS)
    _ov_pch_threads_flags("${_opts}" "${_defs}" _threads)
    if(_threads)
      set(_threads_flags TRUE)
    endif()
    if(_threads_flags)
      continue()
    endif()
    if(_asio AND _gtest)
      target_precompile_headers(${_target} REUSE_FROM ov_pch_asio_gtest)
    elseif(_asio)
      target_precompile_headers(${_target} REUSE_FROM ov_pch_asio)
    elseif(_gtest)
      target_precompile_headers(${_target} REUSE_FROM ov_pch_gtest)
    endif()
  endforeach()
endfunction()
