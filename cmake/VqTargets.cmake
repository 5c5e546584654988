# Target helpers. Each subsystem folder declares its static library with
# vq_add_library; all of them (except INTERNAL ones such as the simulated
# server and test helpers) are linked whole into the shared library vqLV64.

define_property(GLOBAL PROPERTY VQ_SUBSYSTEM_LIBS
  BRIEF_DOCS "static libraries that make up vqLV64" FULL_DOCS "see VqTargets.cmake")
define_property(GLOBAL PROPERTY VQ_ALL_LIBS
  BRIEF_DOCS "every library made by vq_add_library" FULL_DOCS "see VqTargets.cmake")
define_property(GLOBAL PROPERTY VQ_UNITY_TESTS
  BRIEF_DOCS "test executables compiled as unity files" FULL_DOCS "see VqTargets.cmake")

# Unity build: most of the build time is code generation for the same
# templates and inline functions in every translation unit, so each library
# is compiled as a few translation units that include its sources. The unity
# files include the sources by a path relative to the unity file (in a build
# folder inside the source folder), so their content is the same in every
# clone and ccache (CCACHE_BASEDIR) shares the results; they are rewritten only when the source list changes. Sixteen
# sources a unit: a cold sanitizer build of the libraries took about 13 %
# less CPU time than with eight (the shared headers are parsed half as
# often), while an edit still recompiles a unit of modest size.
option(VQ_UNITY_BUILD "Compile each library as a few unity translation units" ON)
set(VQ_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity translation unit")

# vq_add_library(<name> [INTERNAL] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(vq_add_library name)
  cmake_parse_arguments(A "INTERNAL" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  target_compile_definitions(${name} PRIVATE VQ_BUILDING_LIBRARY)
  if(NOT A_INTERNAL)
    set_property(GLOBAL APPEND PROPERTY VQ_SUBSYSTEM_LIBS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY VQ_ALL_LIBS ${name})
endfunction()

# Replaces the C++ sources of one library by unity files of at most
# VQ_UNITY_BATCH_SIZE sources each. Generated sources and sources with
# compile settings of their own (set_source_files_properties) stay separate,
# as do sources marked SKIP_UNITY_BUILD_INCLUSION.
function(_vq_unity_library target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch "")
  set(kept "")
  set(count 0)
  set(index 0)
  set(unity_files "")
  foreach(source IN LISTS sources)
    set(eligible FALSE)
    # Relative names resolve against the calling folder, which is the top
    # level here: look the properties up by the path the target means.
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE absolute)
    if(source MATCHES "\\.(cpp|cc|cxx)$")
      set(eligible TRUE)
      foreach(prop GENERATED SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                   INCLUDE_DIRECTORIES)
        get_source_file_property(value ${absolute} TARGET_DIRECTORY ${target} ${prop})
        if(value)
          set(eligible FALSE)
        endif()
      endforeach()
    endif()
    if(NOT eligible)
      list(APPEND kept ${source})
      continue()
    endif()
    # A build folder outside the source folder would write the way from one
    # to the other into the included name ("../../home/..."), which the
    # file-name maps leave as it is: there the sources are included by their
    # absolute name, which the maps turn into one below the source folder.
    if(VQ_BUILD_INSIDE_SOURCE)
      file(RELATIVE_PATH relative ${binary_dir} ${absolute})
    else()
      set(relative ${absolute})
    endif()
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL VQ_UNITY_BATCH_SIZE)
      set(file ${binary_dir}/${target}_unity_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "// Generated unity file.\n${batch}" @ONLY)
      list(APPEND unity_files ${file})
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    set(file ${binary_dir}/${target}_unity_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "// Generated unity file.\n${batch}" @ONLY)
    list(APPEND unity_files ${file})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${unity_files} ${kept})
endfunction()

# Called once at the end of the top-level CMakeLists, after every folder has
# set its source properties. Test executables are grouped the same way: their
# sources repeat the same test-framework expansions even more than the
# libraries do.
function(vq_finish_unity_builds)
  if(NOT VQ_UNITY_BUILD)
    return()
  endif()
  get_property(libs GLOBAL PROPERTY VQ_ALL_LIBS)
  get_property(tests GLOBAL PROPERTY VQ_UNITY_TESTS)
  foreach(target IN LISTS libs tests)
    _vq_unity_library(${target})
  endforeach()
endfunction()

# vq_add_gtest(<name> [NO_UNITY] SOURCES ... [LIBS ...] [LABELS ...])
# One test executable. With VQ_TEST_PER_PROGRAM (the default) it is one CTest
# test, its cases run in one process; otherwise every TEST in it becomes one
# CTest test, discovered at test time so sanitizer builds do not execute
# tests while building.
# Its sources are compiled as unity files (see above) unless NO_UNITY is given.
function(vq_add_gtest name)
  cmake_parse_arguments(A "NO_UNITY" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VQ_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  if(NOT A_NO_UNITY)
    set_property(GLOBAL APPEND PROPERTY VQ_UNITY_TESTS ${name})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(VQ_TEST_PER_PROGRAM)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 1500 LABELS "${A_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 LABELS "${A_LABELS}")
  endif()
endfunction()

# vq_add_fuzz_test(<name> SOURCES <fuzz entry> <sources>... [INCLUDES ...]
#                  [LINKS ...] [MAX_LEN bytes])
# A bounded libFuzzer run (VQ_FUZZ_SECONDS) as one test. libFuzzer is clang's,
# so the test compiles the listed sources itself with clang++ when it runs;
# src/ and include/ are always on its include path, the seeds are the folder
# fuzz/corpus beside the calling CMakeLists.txt, and inputs are at most 4096
# bytes unless MAX_LEN says otherwise.
function(vq_add_fuzz_test name)
  cmake_parse_arguments(A "" "MAX_LEN" "SOURCES;INCLUDES;LINKS" ${ARGN})
  if(NOT VQ_BUILD_TESTS)
    return()
  endif()
  set(includes ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${A_INCLUDES})
  set(env FUZZ_SECONDS=${VQ_FUZZ_SECONDS})
  if(A_MAX_LEN)
    list(APPEND env FUZZ_MAX_LEN=${A_MAX_LEN})
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ${env} ${PROJECT_SOURCE_DIR}/tests/support/run_libfuzzer.sh
      ${CMAKE_CURRENT_BINARY_DIR}/fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus
      "${includes}" "${A_LINKS}" ${A_SOURCES})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS fuzz)
endfunction()

# vq_add_tsan_test(<name> TARGET <test target of this folder> FILTER <gtest filter>)
# Runs the filtered tests of a gtest target once more under ThreadSanitizer.
# The sanitizer cannot be mixed with the main build's, so the target is built
# in a second tree at <build>/tsan, which every such test shares: libraries
# two of them need are compiled once, and the lock keeps two builds out of
# the tree at the same time.
function(vq_add_tsan_test name)
  cmake_parse_arguments(A "" "TARGET;FILTER" "" ${ARGN})
  if(NOT VQ_BUILD_TESTS OR VQ_TSAN)
    return()
  endif()
  file(RELATIVE_PATH binary ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/${A_TARGET})
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/run_tsan.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/tsan
            ${CMAKE_CXX_COMPILER} ${A_TARGET} ${binary} "${A_FILTER}")
  # The time-out covers building the libraries under the sanitizer on a
  # loaded machine.
  set_tests_properties(${name} PROPERTIES TIMEOUT 3600 LABELS tsan RESOURCE_LOCK vq_tsan_tree)
endfunction()

# vq_add_bench(<name> SOURCES ... [LIBS ...])
function(vq_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VQ_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark_main Threads::Threads)
endfunction()

# Called once at the end of the top-level CMakeLists: the shared library is
# every registered static library, linked whole so that load-time tables and
# exported functions are all present, with a version script that hides every
# symbol except the exported C API and LabVIEW names.
function(vq_finish_shared_library)
  get_property(libs GLOBAL PROPERTY VQ_SUBSYSTEM_LIBS)
  add_library(vqLV64 SHARED ${PROJECT_SOURCE_DIR}/cmake/vqLV64_empty.c)
  # libvqLV64.so.<version> with the soname libvqLV64.so.<major>, and the
  # link libvqLV64.so beside it (hosts that load the library by that name
  # find it in the build tree as in an installation). The major version is
  # the one of the C ABI: it changes when a change breaks callers.
  set_target_properties(vqLV64 PROPERTIES OUTPUT_NAME vqLV64 VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(vqLV64 PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # Whole archives first (every member is loaded), then the same archives
  # with their usage requirements so their dependencies follow on the line.
  set(whole "")
  foreach(lib IN LISTS libs)
    list(APPEND whole "$<TARGET_FILE:${lib}>")
  endforeach()
  target_link_options(vqLV64 PRIVATE "LINKER:--whole-archive" ${whole} "LINKER:--no-whole-archive")
  target_link_libraries(vqLV64 PRIVATE ${libs})
  # NumericArrayResize comes from the LabVIEW host at load time, so the
  # library must not be linked with -z defs.
  target_link_options(vqLV64 PRIVATE
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/vqLV64.map")
  set_property(TARGET vqLV64 APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/vqLV64.map)
  # C++ runtime is needed by the static parts.
  set_target_properties(vqLV64 PROPERTIES LINKER_LANGUAGE CXX)
endfunction()

# Called once at the end of the top-level CMakeLists: writes the library graph
# (one library a line: name, folder, the libraries it links) for the layering
# test, which checks it against the README's layer table.
function(vq_write_library_graph)
  get_property(libs GLOBAL PROPERTY VQ_ALL_LIBS)
  set(lines "")
  foreach(lib IN LISTS libs)
    get_target_property(dir ${lib} SOURCE_DIR)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    get_target_property(deps ${lib} LINK_LIBRARIES)
    if(NOT deps)
      set(deps "")
    endif()
    string(APPEND lines "${lib}\t${rel}\t${deps}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/library-graph.txt "${lines}")
endfunction()
