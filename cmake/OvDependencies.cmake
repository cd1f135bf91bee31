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
  # Asio detects coroutine support from GCC's flags only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(ov_asio PUBLIC ASIO_HAS_CO_AWAIT=1)
  endif()
endif()
