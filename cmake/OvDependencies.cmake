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

# Standalone Asio is header-only; one interface target carries its settings.
if(NOT TARGET ov_asio)
  add_library(ov_asio INTERFACE)
  # Asio picks aligned_alloc or operator new for its recycled coroutine
  # frames by whether libstdc++'s configuration was seen before its own, so
  # files that include Asio first and files that do not would free each
  # other's blocks with the wrong call. One choice for every file.
  target_compile_definitions(ov_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
  target_link_libraries(ov_asio INTERFACE Threads::Threads)
  # Asio detects coroutine support from GCC's flags only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(ov_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
  endif()
endif()
