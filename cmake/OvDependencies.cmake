# Third-party packages, all from Debian (see scripts/packages.txt).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
if(OV_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
include(GoogleTest)

# Standalone Asio, compiled once: with ASIO_SEPARATE_COMPILATION its headers
# declare the non-template parts (the scheduler, the reactor, the socket
# calls, the error categories) and this one library defines them, instead of
# every file that includes Asio compiling them again. Everything that uses
# Asio links ov_asio, which carries the settings.
if(NOT TARGET ov_asio)
  set(_ov_asio_src ${CMAKE_BINARY_DIR}/ov_asio/asio_impl.cpp)
  if(NOT EXISTS ${_ov_asio_src})
    file(WRITE ${_ov_asio_src} "#include <asio/impl/src.hpp>\n")
  endif()
  add_library(ov_asio STATIC ${_ov_asio_src})
  # Asio picks aligned_alloc or operator new for its recycled coroutine
  # frames by whether libstdc++'s configuration was seen before its own, so
  # files that include Asio first and files that do not would free each
  # other's blocks with the wrong call. One choice for every file, this
  # library's own included.
  target_compile_definitions(ov_asio PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC
                                            ASIO_SEPARATE_COMPILATION)
  target_link_libraries(ov_asio PUBLIC Threads::Threads)
  # GCC 12 and Asio's coroutine frames: a frame comes from the frame type's
  # own operator new and goes back through its own operator delete, a matched
  # pair (both end in ::operator new/delete, as chosen above). GCC inlines the
  # new down to ::operator new, calls the class delete out of line, and then
  # reports the two as mismatched, in whichever coroutines its inlining
  # happens to choose, with or without the sanitizers. The calls are the ones
  # the compiler writes for each of our coroutines, so the report points at
  # our own file's closing brace, and Asio being a system header cannot hide
  # it: off for the files that use Asio, and for GCC only.
  target_compile_options(ov_asio PUBLIC $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>)
  # Asio detects coroutine support from GCC's flags only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(ov_asio PUBLIC ASIO_HAS_CO_AWAIT=1)
  endif()
endif()
