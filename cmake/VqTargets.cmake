# Target helpers. Each subsystem folder declares its static library with
# vq_add_library; all of them (except INTERNAL ones such as the simulated
# server and test helpers) are linked whole into the shared library vqLV64.

define_property(GLOBAL PROPERTY VQ_SUBSYSTEM_LIBS
  BRIEF_DOCS "static libraries that make up vqLV64" FULL_DOCS "see VqTargets.cmake")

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
endfunction()

# vq_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One test executable; every TEST in it becomes one CTest test. Discovery runs
# at test time so sanitizer builds do not execute tests while building.
function(vq_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VQ_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 LABELS "${A_LABELS}")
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
  set_target_properties(vqLV64 PROPERTIES OUTPUT_NAME vqLV64)
  target_include_directories(vqLV64 PUBLIC ${PROJECT_SOURCE_DIR}/include)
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
