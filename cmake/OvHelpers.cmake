# ov_add_library(<target> [SOURCES ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A module library: include/ is public, src/ private.
function(ov_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A module whose sources are still to come builds as an empty library.
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    if(NOT EXISTS ${_empty})
      file(WRITE ${_empty} "")
    endif()
    set(ARG_SOURCES ${_empty})
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# ov_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest binary; each test case becomes its own CTest entry at test time.
# The test program's own sources compile at -O1 in optimised builds: the
# coroutine-heavy test files build in about a third less time than at -O2,
# and what a test checks does not depend on the level. The libraries under
# test keep the build's level, so a test runs the code the product ships.
function(ov_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # gtest_discover_tests keeps only the first item of a list-valued property,
  # so the labels are set by a script of their own once the tests are known.
  if(ARG_LABELS)
    set(_labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_labels_script}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_script})
  endif()
endfunction()

# ov_add_benchmark(<name> SOURCES ... [LIBS ...])
# Google Benchmark and the benchmarks' own argument words (orvendal_bench_args)
# come with every benchmark.
function(ov_add_benchmark name)
  if(NOT OV_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} orvendal_bench_args benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# ov_program_paths(<target> <NAME> <path> [<NAME> <path> ...])
# Defines each NAME, for <target>'s own sources, as <path> (absolute, or a
# generator expression such as $<TARGET_FILE:...>) relative to the folder of
# <target>'s own file; ov::testing::beside_this_program(NAME) makes it whole
# at run time (ov/testing/program_paths.h). No absolute path of the checkout
# reaches the command line, so a fresh clone in another folder hits the
# compiler cache's entries of an earlier one.
function(ov_program_paths target)
  set(_args ${ARGN})
  while(_args)
    list(POP_FRONT _args _name _path)
    target_compile_definitions(${target} PRIVATE
      "${_name}=\"$<PATH:RELATIVE_PATH,${_path},$<TARGET_FILE_DIR:${target}>>\"")
  endwhile()
  target_link_libraries(${target} PRIVATE orvendal_testing_paths)
endfunction()

# ov_compiled_targets(<dir> <out>): every target defined in <dir> and below it
# that compiles sources of its own (programs and libraries, not interface or
# custom targets).
function(ov_compiled_targets dir out)
  get_property(_all DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(_targets "")
  foreach(_target ${_all})
    get_target_property(_type ${_target} TYPE)
    if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND _targets ${_target})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    ov_compiled_targets(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()
