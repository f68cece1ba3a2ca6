# SPDX-License-Identifier: MIT
# The fuzz targets, defined once for the libFuzzer build (fuzz/CMakeLists.txt)
# and for the replay tests of the ordinary build (tests/fuzz_replay/).
#
# For each target NAME: TAVO_FUZZ_<NAME>_SOURCES (relative to fuzz/) and
# TAVO_FUZZ_<NAME>_LIBS; a target whose libraries are not part of the build
# (tavosim_core without TAVO_BUILD_TOOLS) is left out.
set(TAVO_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../tests/support/support.cmake)
set(TAVO_FUZZ_TARGETS request_frame response_frame port_file client_calls tree_loader
    request_handler answer_stream)

set(TAVO_FUZZ_request_frame_SOURCES fuzz_request_frame.cpp)
set(TAVO_FUZZ_request_frame_LIBS tavo_static)

set(TAVO_FUZZ_response_frame_SOURCES fuzz_response_frame.cpp)
set(TAVO_FUZZ_response_frame_LIBS tavo_static)

# The reader opens the fixed "/etc/tavo.conf": the target enters the same
# private namespaces as the test main, from the same file.
set(TAVO_FUZZ_port_file_SOURCES fuzz_port_file.cpp)
set(TAVO_FUZZ_port_file_LIBS tavo_static)

# The client calls against fuzzed response frames, on a private port 4001.
set(TAVO_FUZZ_client_calls_SOURCES fuzz_client_calls.cpp)
set(TAVO_FUZZ_client_calls_LIBS tavo_static)

# A connection's answer reader: a window of requests, the answers' stream
# in pieces down to one byte.
set(TAVO_FUZZ_answer_stream_SOURCES fuzz_answer_stream.cpp)
set(TAVO_FUZZ_answer_stream_LIBS tavo_static)

# tavosim: the tree file loader, and the request handler on the built-in tree.
set(TAVO_FUZZ_tree_loader_SOURCES fuzz_tree_loader.cpp)
set(TAVO_FUZZ_tree_loader_LIBS tavosim_core)
set(TAVO_FUZZ_request_handler_SOURCES fuzz_request_handler.cpp)
set(TAVO_FUZZ_request_handler_LIBS tavosim_core)

# tavo_fuzz_executable(exe name [extra sources...]): the executable of
# target name, or nothing when its libraries are missing.
function(tavo_fuzz_executable exe name)
  foreach(lib ${TAVO_FUZZ_${name}_LIBS})
    if(NOT TARGET ${lib})
      message(STATUS "fuzz target ${name} left out: ${lib} is not built")
      return()
    endif()
  endforeach()
  list(TRANSFORM TAVO_FUZZ_${name}_SOURCES PREPEND ${TAVO_FUZZ_DIR}/ OUTPUT_VARIABLE srcs)
  add_executable(${exe} ${srcs} ${ARGN})
  target_include_directories(${exe} PRIVATE ${TAVO_FUZZ_DIR})
  # Every target links the support library (big-endian units, sockets,
  # the private namespaces).
  target_link_libraries(${exe} PRIVATE ${TAVO_FUZZ_${name}_LIBS} tavo_support)
  tavo_warnings(${exe})
endfunction()
