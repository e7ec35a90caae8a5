# Precompiled headers: the standard library and fmt, which nearly every
# file includes, and (for the HTTP edge) nlohmann-json, Boost.URL, Asio and
# Beast, are parsed once per configuration instead of once per file. Four
# header sets, each compiled once and reused by every target of its kind:
#
#   kuv_pch_common       the standard library and fmt
#   kuv_pch_edge         common + nlohmann-json, Boost.URL, Asio and Beast
#   kuv_pch_test         common + GoogleTest and GoogleMock
#   kuv_pch_test_edge    edge + GoogleTest and GoogleMock
#
# A target takes one with kuv_precompile(<target> [EDGE] [TEST]). JSON stays
# out of the common set: loading it costs every file about a second, more
# than parsing it costs the files that include it (base::Json is
# instantiated once, in base/json.cpp).
#
# g++ accepts a precompiled header only when the macros it was made with are
# defined alike, so every target that reuses one is given the same
# definitions (those of the libraries the headers come from); -Winvalid-pch
# turns a header refused all the same into a failed build instead of a
# silently slow one.
#
# Only the debug build uses them by default: with the optimiser on, g++ 12
# reports warnings from inside the standard library's inlined code when
# that code comes from a precompiled header (as if it were not a system
# header), and -Werror makes them failures. KUV_PRECOMPILE=OFF compiles
# every file on its own (for checking that each file names its own
# includes); ON forces the headers on.

set(kuv_precompile_default OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(kuv_precompile_default ON)
endif()
option(KUV_PRECOMPILE "compile the heavy outside headers once per configuration" ${kuv_precompile_default})

set(kuv_pch_common_headers
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <future> <iostream> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <string> <string_view> <thread> <tuple> <unordered_map> <unordered_set> <utility>
  <variant> <vector>
  <fmt/format.h>)
set(kuv_pch_edge_headers
  <nlohmann/json.hpp>
  <boost/url/parse.hpp> <boost/url/url.hpp>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
set(kuv_pch_test_headers <gtest/gtest.h> <gmock/gmock.h>)

# The macros of the libraries the headers come from, on every target that
# reuses a header.
add_library(kuv_pch_definitions INTERFACE)
set(kuv_pch_sources Boost::headers Boost::url Boost::system fmt::fmt nlohmann_json::nlohmann_json)
foreach(lib IN LISTS kuv_pch_sources)
  get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
  if(defs)
    target_compile_definitions(kuv_pch_definitions INTERFACE ${defs})
  endif()
  get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    target_include_directories(kuv_pch_definitions SYSTEM INTERFACE ${dirs})
  endif()
endforeach()

if(KUV_PRECOMPILE)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
  # ccache reads the header's .gch beside it: -fpch-preprocess keeps the
  # preprocessed form pointing at it, and the sloppiness ccache needs for
  # precompiled headers is set in the launcher (see the top CMakeLists.txt).
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)

  function(_kuv_pch_target name)
    add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp)
    target_link_libraries(${name} PRIVATE kuv_pch_definitions ${ARGN})
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endfunction()

  _kuv_pch_target(kuv_pch_common)
  target_precompile_headers(kuv_pch_common PRIVATE ${kuv_pch_common_headers})
  _kuv_pch_target(kuv_pch_edge)
  target_precompile_headers(kuv_pch_edge PRIVATE ${kuv_pch_common_headers} ${kuv_pch_edge_headers})
  if(KUV_BUILD_TESTS)
    _kuv_pch_target(kuv_pch_test GTest::gtest GTest::gmock)
    target_precompile_headers(kuv_pch_test PRIVATE ${kuv_pch_common_headers} ${kuv_pch_test_headers})
    _kuv_pch_target(kuv_pch_test_edge GTest::gtest GTest::gmock)
    target_precompile_headers(kuv_pch_test_edge PRIVATE
      ${kuv_pch_common_headers} ${kuv_pch_edge_headers} ${kuv_pch_test_headers})
  endif()
endif()

# kuv_precompile(<target> [EDGE] [TEST]): <target> compiles with the shared
# header of its kind. EDGE for code that runs the HTTP edge on Asio and
# Beast, TEST for code that includes GoogleTest.
function(kuv_precompile target)
  cmake_parse_arguments(A "EDGE;TEST" "" "" ${ARGN})
  target_link_libraries(${target} PRIVATE kuv_pch_definitions)
  if(NOT KUV_PRECOMPILE)
    return()
  endif()
  set(from kuv_pch_common)
  if(A_TEST AND A_EDGE)
    set(from kuv_pch_test_edge)
  elseif(A_TEST)
    set(from kuv_pch_test)
  elseif(A_EDGE)
    set(from kuv_pch_edge)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${from})
endfunction()
