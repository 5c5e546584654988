# Third-party packages. Everything is found through CMake packages or
# pkg-config; no library path is written down here.

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json log log_setup filesystem thread regex serialization iostreams)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CapnProto QUIET)
find_package(HDF5 QUIET COMPONENTS C)
pkg_check_modules(FFTW3 QUIET IMPORTED_TARGET fftw3)
pkg_check_modules(FFTW3F QUIET IMPORTED_TARGET fftw3f)
pkg_check_modules(MUPARSERX QUIET IMPORTED_TARGET muparserx)

if(VQ_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VQ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Log built as a shared library needs this on every user.
add_compile_definitions(BOOST_LOG_DYN_LINK BOOST_ALL_NO_LIB)
