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

# A folder split into subfolders by concept stays one library with one test
# program: it names its subfolders with SUBFOLDERS, whose files are taken as
# its own.
#
# zvt_folder_globs(<out-var> <patterns...> [SUBFOLDERS <dirs...>]): the
# patterns in the current folder and in each named subfolder of it.
function(zvt_folder_globs out)
  cmake_parse_arguments(ARG "" "" "SUBFOLDERS" ${ARGN})
  set(globs "")
  foreach(dir "." ${ARG_SUBFOLDERS})
    foreach(pattern ${ARG_UNPARSED_ARGUMENTS})
      list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${pattern})
    endforeach()
  endforeach()
  file(GLOB found CONFIGURE_DEPENDS ${globs})
  # In the order of the file names, wherever the subfolder: a folder split
  # into subfolders batches its test units (ZVT_TEST_UNITY) as it did whole.
  set(keyed "")
  foreach(file ${found})
    get_filename_component(name ${file} NAME)
    list(APPEND keyed "${name}|${file}")
  endforeach()
  list(SORT keyed)
  set(found "")
  foreach(entry ${keyed})
    string(REGEX REPLACE "^[^|]*\\|" "" file "${entry}")
    list(APPEND found ${file})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# zvt_folder_sources(<out-var> [SUBFOLDERS <dirs...>]): the library sources
# of the current folder (and its named subfolders).
function(zvt_folder_sources out)
  zvt_folder_globs(srcs *.cc *.c *.S ${ARGN})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  # A folder's main.cc is its program's, never the library's.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# zvt_folder_tests(<program> <library> [TEST_DEPS <libs...>]
#                  [LOCKED_TESTS <gtest filter>] [SUBFOLDERS <dirs...>]
#                  [LABEL <label>]): the current folder's *_test.cc files (and
# its named subfolders') as one test program that links <library> whole,
# testsupport whole (each test program runs in a home of its own) and, above
# the base, the profiler whole; the tests the filter names run one at a time.
# The tests are labelled with the program's name less "_tests" unless LABEL
# names the label (a second program of a library shares its label).
function(zvt_folder_tests program library)
  cmake_parse_arguments(ARG "" "LOCKED_TESTS;LABEL" "TEST_DEPS;SUBFOLDERS" ${ARGN})
  zvt_folder_globs(tests *_test.cc SUBFOLDERS ${ARG_SUBFOLDERS})
  if(NOT tests OR NOT ZVT_BUILD_TESTS)
    return()
  endif()
  string(REGEX REPLACE "_tests$" "" label ${program})
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  add_executable(${program} ${tests})
  foreach(test ${tests})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${test})
    if(relative IN_LIST ZVT_TEST_UNITS_ALONE)
      set_source_files_properties(${test} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  zvt_link_whole(${program} ${library})
  # Every test program runs in a home of its own (testsupport/home.cc). One
  # option of its own: CMake drops a repeated --whole-archive/--no-whole-
  # archive pair, which would leave the archive outside the pair.
  if(NOT library STREQUAL "testsupport")
    target_link_options(${program} PRIVATE
      "LINKER:--whole-archive,$<TARGET_FILE:testsupport>,--no-whole-archive")
    target_link_libraries(${program} PRIVATE testsupport)
  endif()
  # Every test program above the base runs with the profiler linked, as the
  # programs do: its entry points (installed at static initialisation, so
  # whole) hand out the tokens and take the scopes that the libraries under
  # test make. The profiler's own programs link it whole already, and the
  # base's tests and those below it test the face without it.
  if(NOT library IN_LIST ZVT_TESTS_WITHOUT_PROFILER)
    target_link_options(${program} PRIVATE
      "LINKER:--whole-archive,$<TARGET_FILE:profiler>,--no-whole-archive")
    target_link_libraries(${program} PRIVATE profiler)
  endif()
  target_link_libraries(${program} PRIVATE ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${program} PRIVATE
    ZVT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZVT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  zvt_test_speedups(${program})
  # Test names are gtest's own: a parametrized test is named by its name
  # generator alone (NO_PRETTY_VALUES), never followed by the printed value
  # of its parameter, which for a struct is a dump of its bytes in hex.
  if(NOT ARG_LOCKED_TESTS)
    gtest_discover_tests(${program}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      NO_PRETTY_VALUES
      PROPERTIES TIMEOUT 300 LABELS ${label})
    return()
  endif()
  # Tests that act on everything of their kind that this user runs (the
  # installer ends every running client of its product) would act on one
  # another's processes: they hold one lock, so ctest runs them one at a
  # time, beside the other tests. They start first (the highest cost): a
  # chain of them left to the end would run alone on a machine of few cores.
  gtest_discover_tests(${program}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    TEST_FILTER "-${ARG_LOCKED_TESTS}"
    PROPERTIES TIMEOUT 300 LABELS ${label})
  gtest_discover_tests(${program}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    TEST_FILTER "${ARG_LOCKED_TESTS}"
    PROPERTIES TIMEOUT 300 LABELS ${label} RESOURCE_LOCK ${program}_locked COST 1000)
endfunction()

# The libraries whose test programs run without the profiler: the profiler
# itself (its programs link it whole as their library) and the libraries it
# stands on: the capture container, whose tests see its set-up from the
# program's start, the base, whose tests hold the face's behaviour with no
# profiler linked, and the layers below the base.
set(ZVT_TESTS_WITHOUT_PROFILER
  profiler profiler_capture base platform platform_gui platform_archive testsupport)

# What makes the test programs quicker to build: two thirds of a cold build
# are their units, and most of a unit's time is generating its code.
# ZVT_TEST_OPT: the optimisation of the test units alone; the libraries they
# test keep the build type's. Under the sanitizers a unit at -Og takes a
# third less than at -O1, and at -O0 a fifth less again: a test's own code
# needs no optimiser, and the sanitizers check more of it at -O0.
# ZVT_TEST_PCH: each test unit starts from one precompiled gtest, gmock and
# standard library (the target zvt_test_pch, made by zvt_test_pch() below),
# another fifth less.
option(ZVT_TEST_PCH "Precompile the test programs' common headers" ON)
# ZVT_TEST_UNITY: a test program's units are compiled a few at a time as one
# (ZVT_TEST_UNITY_BATCH of them), so that the templates they share (gtest's
# and gmock's, the containers') are made once for the batch.
option(ZVT_TEST_UNITY "Compile the test programs' units in batches" ON)
set(ZVT_TEST_UNITY_BATCH 8 CACHE STRING "Test units compiled as one")
# Test units that keep a unit of their own: their file-local names clash
# with another unit's of the same program.
set(ZVT_TEST_UNITS_ALONE
  analytics/session_report_influxd_test.cc
  base/data/json_document_test.cc
  base/data/json_writer_test.cc
  base/flags/native_log_observers_test.cc
  crashhandler/handler/handler_main_test.cc
  installer/installer_prepare_test.cc
  installer/unzip_test.cc
  net/http/client/http_client_cache_hooks_test.cc
  net/http/client/http_client_cache_wire_test.cc
  net/http/client/http_client_wire_test.cc
  net/http/request/http_retry_manager_test.cc
  platform/files/file_mapping_test.cc
  platform/os_thread_test.cc
  profiler/telemetry/percentile_report_test.cc
  storage/mock_storage_interface_test.cc
  storage/multi_cache_test.cc
  storage/null_cache_test.cc
  storage/offline_storage_interface_test.cc
  telemetry/batch_retry_test.cc
  telemetry/schemas/python_roundtrip_test.cc
  telemetry/telemetry_objects_test.cc
  telemetry/zorvat_telemetry_impl_test.cc)
set(ZVT_TEST_OPT "-O0" CACHE STRING "Optimisation flag of the test units (empty: the build type's)")
# gcc's -Og drops a call of the global operator new whose result is unused;
# the allocation tests make such calls to see them fail.
set(ZVT_TEST_OPT_EXTRA "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ZVT_TEST_OPT_EXTRA -fno-allocation-dce)
endif()
# ZVT_TEST_DEBUG: the debug information of the sanitizer tree's test units.
# Their line tables cost about a twelfth of such a unit's time. A failing test
# names its own file and line, and the libraries under test keep theirs, so
# a sanitizer's report still places a fault in the code a test exercises.
set(zvt_test_debug_default "")
if(ZVT_SANITIZE)
  set(zvt_test_debug_default -g0)
endif()
set(ZVT_TEST_DEBUG "${zvt_test_debug_default}" CACHE STRING
    "Debug flag of the sanitizer tree's test units (empty: the build type's)")
list(APPEND ZVT_TEST_OPT_EXTRA ${ZVT_TEST_DEBUG})

# ZVT_LIB_UNITY: each library's units are compiled ZVT_LIB_UNITY_BATCH at a
# time as one, as the test programs' are: the other third of a cold build.
# On where tests are built (the CI trees); the shipped programs of the
# release tree keep a unit per file.
option(ZVT_LIB_UNITY "Compile the libraries' units in batches" ${ZVT_BUILD_TESTS})
set(ZVT_LIB_UNITY_BATCH 8 CACHE STRING "Library units compiled as one")
# Library units that keep a unit of their own, each with why it cannot share
# a batch.
set(ZVT_LIB_UNITS_ALONE
  # Silences gcc 12's warning in <immintrin.h> with a pragma around its
  # include, which works only where the header is read first.
  base/data/blake3_avx512.cc
  # Defines the C++ runtime's guards of function-local statics, which gcc
  # declares itself at the first such static it compiles.
  base/tasks/static_guards.cc
  # Asks <zstd.h> for its static API, which only its first include can give.
  net/http/request/zstd.cc
  )

# zvt_library_unity(<target> <sources...>): compiles the library's units in
# batches, leaving out the units ZVT_LIB_UNITS_ALONE names.
function(zvt_library_unity target)
  if(NOT ZVT_LIB_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZVT_LIB_UNITY_BATCH})
  # In a batch each unit is an included file, and gcc warns of a class of a
  # named namespace with a member of a file-local type only there; compiled
  # alone, the same unit has nothing to warn about.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  foreach(src ${ARGN})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${src})
    if(relative IN_LIST ZVT_LIB_UNITS_ALONE)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# ZVT_TEST_LINKER: the linker of the programs that only the build runs (the
# test programs, the fuzz seed program), when the compiler can use it: lld
# links an instrumented test program in a third of the time GNU ld takes.
# The shipped programs keep GNU ld, which their start-order scripts are
# written for. Empty, or a linker the compiler cannot use: the default one.
set(ZVT_TEST_LINKER "lld" CACHE STRING "Linker of the test programs (-fuse-ld=; empty: the default)")
include(CheckLinkerFlag)
if(ZVT_TEST_LINKER)
  check_linker_flag(CXX "-fuse-ld=${ZVT_TEST_LINKER}" ZVT_TEST_LINKER_WORKS)
endif()

# zvt_test_link(<program>): links a program that only the build runs with
# ZVT_TEST_LINKER.
function(zvt_test_link program)
  if(ZVT_TEST_LINKER AND ZVT_TEST_LINKER_WORKS)
    target_link_options(${program} PRIVATE "-fuse-ld=${ZVT_TEST_LINKER}")
  endif()
endfunction()

function(zvt_test_speedups program)
  # Every test runs in a process of its own, and an instrumented
  # position-independent program spends a third of its start applying its
  # relocations (most of them the sanitizers' records of globals); a program
  # at a fixed address has none to apply.
  target_link_options(${program} PRIVATE -no-pie)
  zvt_test_link(${program})
  if(ZVT_TEST_UNITY)
    set_target_properties(${program} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZVT_TEST_UNITY_BATCH})
  endif()
  if(ZVT_TEST_PCH)
    target_precompile_headers(${program} REUSE_FROM zvt_test_pch)
  endif()
  if(ZVT_TEST_OPT)
    target_compile_options(${program} PRIVATE ${ZVT_TEST_OPT} ${ZVT_TEST_OPT_EXTRA})
  endif()
endfunction()

# zvt_test_pch(): the precompiled headers every test program reuses, made
# before the first of them. A reused header needs each of its definitions in
# the program too, so the donor has only those that every test program has;
# a program's further ones (those of base, say) appear nowhere in it.
function(zvt_test_pch)
  if(NOT ZVT_BUILD_TESTS OR NOT ZVT_TEST_PCH)
    return()
  endif()
  add_library(zvt_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  target_link_libraries(zvt_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_definitions(zvt_test_pch PRIVATE
    ZVT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZVT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(ZVT_TEST_OPT)
    target_compile_options(zvt_test_pch PRIVATE ${ZVT_TEST_OPT} ${ZVT_TEST_OPT_EXTRA})
  endif()
  # Standard headers that gtest does not bring itself are here only when most
  # test units include them anyway.
  target_precompile_headers(zvt_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <cstring> <fstream> <functional>
    <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>)
endfunction()

# zvt_library(<name> [DEPS <libs...>] [TEST_DEPS <libs...>] [LOCKED_TESTS <filter>]
#             [SUBFOLDERS <dirs...>])
#
# One static library of the current folder (and its named subfolders); its
# test program is <name>_tests.
function(zvt_library name)
  cmake_parse_arguments(ARG "" "LOCKED_TESTS" "DEPS;TEST_DEPS;SUBFOLDERS" ${ARGN})
  zvt_folder_sources(srcs SUBFOLDERS ${ARG_SUBFOLDERS})
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${name} STATIC ${srcs})
  zvt_library_unity(${name} ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  zvt_folder_tests(${name}_tests ${name} TEST_DEPS ${ARG_TEST_DEPS}
    LOCKED_TESTS "${ARG_LOCKED_TESTS}" SUBFOLDERS ${ARG_SUBFOLDERS})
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
#                      [TEST_DEPS <libs...>] [SUBFOLDERS <dirs...>])
#
# Adds the current folder's sources (and its named subfolders') to
# <component>, with the libraries they need, and makes the folder's tests the
# program <test-program>.
function(zvt_component_folder component program)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SUBFOLDERS" ${ARGN})
  zvt_folder_sources(srcs SUBFOLDERS ${ARG_SUBFOLDERS})
  target_sources(${component} PRIVATE ${srcs})
  zvt_library_unity(${component} ${srcs})
  if(ARG_DEPS)
    target_link_libraries(${component} PUBLIC ${ARG_DEPS})
  endif()
  zvt_folder_tests(${program} ${component} TEST_DEPS ${ARG_TEST_DEPS}
    SUBFOLDERS ${ARG_SUBFOLDERS})
endfunction()

# zvt_link_whole(<target> <libs...>): links libraries whole into a program, so
# that units which only register themselves at static initialisation stay in.
# The archives are also linked normally, so that their own dependencies
# follow them on the link line. Each archive is one option with its pair:
# CMake drops a repeated option, so separate --whole-archive and
# --no-whole-archive options would leave every archive after the first
# outside the pair.
function(zvt_link_whole target)
  foreach(lib ${ARGN})
    target_link_options(${target} PRIVATE
      "LINKER:--whole-archive,$<TARGET_FILE:${lib}>,--no-whole-archive")
    target_link_libraries(${target} PRIVATE ${lib})
    add_dependencies(${target} ${lib})
  endforeach()
endfunction()

# zvt_shipped_program(<target> [START_ORDER <linker script>]): what a program
# that users run gets at its link. Its relative relocations are packed
# (DT_RELR, glibc 2.36): the loader then reads a table of a few kilobytes
# instead of one entry of 24 bytes per pointer, which a program of many flag
# records and vtables would otherwise map at every start. The program stays
# position independent, its addresses randomised. The C++ runtime is linked
# statically: libstdc++.so alone makes some 1,700 symbol look-ups at every
# start and keeps over a megabyte resident, for the few hundred of its
# functions a program uses (none of the libraries it loads is C++).
#
# START_ORDER names a linker script (scripts/write_start_order.py writes
# one) that gathers the functions start-up runs before the rest of .text: a
# fault in code maps the 64 KiB around it, and start-up code spread over the
# whole program makes most of it resident. ZVT_START_ORDER=OFF links without
# it, for the script's own profile: valgrind names no function outside .text.
option(ZVT_START_ORDER "Gather the start-up code of shipped programs" ON)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" ZVT_LINKER_PACKS_RELOCS)
function(zvt_shipped_program target)
  cmake_parse_arguments(ARG "" "START_ORDER" "" ${ARGN})
  if(ZVT_LINKER_PACKS_RELOCS)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++)
  if(ARG_START_ORDER AND ZVT_START_ORDER)
    get_filename_component(order ${ARG_START_ORDER} ABSOLUTE)
    target_link_options(${target} PRIVATE "LINKER:-T,${order}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
  endif()
endfunction()
