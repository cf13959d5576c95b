# How the tree is built
#
# A library is either one folder (zvt_library) or a component of several
# folders whose subsystems lean on one another (zvt_component, then
# zvt_component_folder in each of its folders). Either way every .cc/.c/.S
# file of a folder except its *_test.cc files and its main.cc goes into the
# library, and the folder's *_test.cc files become one test program,
# registered with ctest test by test, each with a timeout and labelled with
# the program's name less "_tests". The files are globbed, so a new file is
# picked up when the build runs next.

# zvt_folder_sources(<out-var>): the library sources of the current folder.
function(zvt_folder_sources out)
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  # A folder's main.cc is its program's, never the library's.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# zvt_folder_tests(<program> <library> [TEST_DEPS <libs...>]): the current
# folder's *_test.cc files as one test program that links <library> whole.
function(zvt_folder_tests program library)
  cmake_parse_arguments(ARG "" "" "TEST_DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT tests OR NOT ZVT_BUILD_TESTS)
    return()
  endif()
  string(REGEX REPLACE "_tests$" "" label ${program})
  add_executable(${program} ${tests})
  zvt_link_whole(${program} ${library})
  target_link_libraries(${program} PRIVATE ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${program} PRIVATE
    ZVT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZVT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  zvt_test_speedups(${program})
  gtest_discover_tests(${program}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${label})
endfunction()

# zvt_test_speedups(<program>): what makes a test program quicker to build.
# Filled in below.
function(zvt_test_speedups program)
endfunction()

# zvt_library(<name> [DEPS <libs...>] [TEST_DEPS <libs...>])
#
# One static library of the current folder; its test program is
# <name>_tests.
function(zvt_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  zvt_folder_sources(srcs)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  zvt_folder_tests(${name}_tests ${name} TEST_DEPS ${ARG_TEST_DEPS})
endfunction()

# zvt_component(<name> [DEPS <libs...>])
#
# One static library built from several folders; each of them adds itself
# with zvt_component_folder.
function(zvt_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# zvt_component_folder(<component> <test-program> [DEPS <libs...>]
#                      [TEST_DEPS <libs...>])
#
# Adds the current folder's sources to <component>, with the libraries they
# need, and makes the folder's tests the program <test-program>.
function(zvt_component_folder component program)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  zvt_folder_sources(srcs)
  target_sources(${component} PRIVATE ${srcs})
  if(ARG_DEPS)
    target_link_libraries(${component} PUBLIC ${ARG_DEPS})
  endif()
  zvt_folder_tests(${program} ${component} TEST_DEPS ${ARG_TEST_DEPS})
endfunction()

# zvt_link_whole(<target> <libs...>): links libraries whole into a program, so
# that units which only register themselves at static initialisation stay in.
# The archives are also linked normally, so that their own dependencies
# follow them on the link line.
function(zvt_link_whole target)
  foreach(lib ${ARGN})
    target_link_options(${target} PRIVATE
      "LINKER:--whole-archive" "$<TARGET_FILE:${lib}>" "LINKER:--no-whole-archive")
    target_link_libraries(${target} PRIVATE ${lib})
    add_dependencies(${target} ${lib})
  endforeach()
endfunction()
