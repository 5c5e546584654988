# The CMake project of the installed-library test (copied as CMakeLists.txt
# of a folder of its own): finds the installed package and builds the
# consumer against its imported target. VQ_WANT_VERSION is the version asked
# for; VQ_CONSUMER_SOURCE the consumer's source file.
cmake_minimum_required(VERSION 3.25)
project(vq_install_consumer LANGUAGES C)
find_package(vqLV64 ${VQ_WANT_VERSION} REQUIRED)
message(STATUS "vqLV64 ${vqLV64_VERSION} from ${vqLV64_DIR}")
add_executable(consumer ${VQ_CONSUMER_SOURCE})
target_link_libraries(consumer PRIVATE vqLV64::vqLV64)
target_compile_definitions(consumer PRIVATE _POSIX_C_SOURCE=200809L)
# The package's version as the consumer checks it against the library's.
file(WRITE ${CMAKE_BINARY_DIR}/package-version.txt "${vqLV64_VERSION}")
