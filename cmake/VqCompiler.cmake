# Compiler launcher, warnings and sanitizer flags shared by every target.

# VQ_BUILD_INSIDE_SOURCE: the build folder lies inside the source folder.
cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${PROJECT_BINARY_DIR}" NORMALIZE VQ_BUILD_INSIDE_SOURCE)

# For a build folder inside the source folder the cache's base directory is
# the source folder (as scripts/common.sh sets it): the cache passes the
# compiler the names below it relative to the build folder, so clones share
# results, and the sanitizers, which write a file's name into their records
# without the build's file-name maps (below), write relative names too. For
# one outside it there is no base directory: a relative name would spell the
# way from the build folder to the sources ("../../home/..."), which no map
# removes; the compiler gets absolute names, and the maps rewrite them.
find_program(VQ_CCACHE ccache)
if(VQ_CCACHE)
  if(VQ_BUILD_INSIDE_SOURCE)
    set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${VQ_CCACHE})
  else()
    set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env --unset=CCACHE_BASEDIR ${VQ_CCACHE})
  endif()
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# The test builds (scripts/run-tests, the ThreadSanitizer tree) set it, so
# that a new warning fails CI instead of scrolling past.
option(VQ_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
if(VQ_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
# File names the compiler writes into objects (__FILE__ of raise locations
# and assertions, debug information) are mapped below the source and build
# folders, so the library holds no path of the machine that built it and two
# builds of one commit in different folders embed the same names. GCC takes
# the last map that matches, and the build folder usually lies inside the
# source folder, so its map comes last. A clone in another folder still gets
# the compiler cache's results (tried with ccache 4.7: the maps' differing
# folders do not part the cache entries).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
# Compressed debug sections: a sanitizer build links the whole library into
# every test program, and line tables are a third of each object. The
# sanitizers' symbolizer and gdb read compressed sections.
add_compile_options(-gz)
add_link_options(-gz)

# Linker. A sanitizer build links most of the library into each of about a
# hundred test programs; measured on one of them (280 MB), GNU ld takes 20 s,
# gold 9 s and lld 7 s, so the fastest one installed is taken.
set(VQ_LINKER "" CACHE STRING "Linker passed as -fuse-ld= (lld, gold, bfd); empty: lld, else gold, when usable")
include(CheckLinkerFlag)
if(VQ_LINKER)
  set(_vq_linkers ${VQ_LINKER})
else()
  set(_vq_linkers lld gold)
endif()
foreach(_vq_linker IN LISTS _vq_linkers)
  check_linker_flag(CXX "-fuse-ld=${_vq_linker}" VQ_HAVE_LINKER_${_vq_linker})
  if(VQ_HAVE_LINKER_${_vq_linker})
    add_link_options(-fuse-ld=${_vq_linker})
    break()
  elseif(VQ_LINKER)
    message(FATAL_ERROR "VQ_LINKER=${VQ_LINKER}: the compiler cannot link with -fuse-ld=${VQ_LINKER}")
  endif()
endforeach()

if(VQ_SANITIZE AND VQ_TSAN)
  message(FATAL_ERROR "VQ_SANITIZE and VQ_TSAN are exclusive")
endif()
# VQ_SANITIZER_LINK_OPTIONS: what a program linked against a sanitizer
# build of the library needs on its link line (the sanitizer's runtime must
# be loaded before every other library); the installed pkg-config file and
# CMake package hand it on.
set(VQ_SANITIZER_LINK_OPTIONS "")
if(VQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  set(VQ_SANITIZER_LINK_OPTIONS -fsanitize=address -fsanitize=undefined)
endif()
if(VQ_TSAN)
  # GCC warns of every standalone fence (-Wtsan): the sanitizer does not
  # model them. Boost.Asio's handler blocks and soleOwner (SharedOwnership.hpp)
  # have one; a race the sanitizer reports across one of them is checked by
  # hand.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  set(VQ_SANITIZER_LINK_OPTIONS -fsanitize=thread)
endif()
if(VQ_SANITIZE OR VQ_TSAN)
  # Sanitizer metadata is mostly pointers; in a position-independent program
  # each one becomes a load-time relocation, a quarter of every test binary.
  # The tests gain nothing from address randomisation, so they link as fixed-
  # address programs (the objects stay PIC for the shared library).
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
