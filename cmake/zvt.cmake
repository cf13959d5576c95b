# zvt_library(<name> [DEPS <libs...>] [TEST_DEPS <libs...>])
#
# One static library per folder: every .cc/.c/.S file of the folder except the
# *_test.cc files. The *_test.cc files of the folder become one test program,
# registered with ctest test by test, each with a timeout.
function(zvt_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  # A folder's main.cc is its program's, never the library's.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests AND ZVT_BUILD_TESTS)
    add_executable(${name}_tests ${tests})
    zvt_link_whole(${name}_tests ${name})
    target_link_libraries(${name}_tests PRIVATE ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      ZVT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZVT_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()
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
