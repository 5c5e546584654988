# Install rules (cmake --install BUILD --prefix P): the shared library with
# its soname link and the libvqLV64.so link, the public headers, vq-compile,
# a pkg-config file and a CMake package with the imported target
# vqLV64::vqLV64. The installed files name no folder of the build: the
# pkg-config file and the package find their prefix from where they lie, so
# an installed tree may be moved as a whole.
include(CMakePackageConfigHelpers)

set(VQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vqLV64 CACHE STRING
  "Folder below the prefix for the CMake package files of vqLV64")

# _vq_relative_to_prefix(<out> <folder below the prefix>): the path from that
# folder up to the prefix ("../.." for lib/pkgconfig).
function(_vq_relative_to_prefix out folder)
  if(IS_ABSOLUTE "${folder}")
    message(FATAL_ERROR "install folder ${folder} must be relative to the prefix")
  endif()
  file(RELATIVE_PATH up "/prefix/${folder}" "/prefix")
  set(${out} "${up}" PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level CMakeLists, after the shared
# library and vq-compile exist.
function(vq_install_rules)
  # A program linked against a sanitizer build must load the sanitizer's
  # runtime first; the package and the pkg-config file say so.
  if(VQ_SANITIZER_LINK_OPTIONS)
    foreach(option IN LISTS VQ_SANITIZER_LINK_OPTIONS)
      target_link_options(vqLV64 INTERFACE $<INSTALL_INTERFACE:${option}>)
    endforeach()
  endif()
  install(TARGETS vqLV64 EXPORT vqLV64Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/vqAPI.h ${PROJECT_SOURCE_DIR}/include/vqResultCodes.h
                ${PROJECT_SOURCE_DIR}/include/vqLabVIEW.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  # vq-compile finds the library beside it in the installed tree.
  _vq_relative_to_prefix(bin_up ${CMAKE_INSTALL_BINDIR})
  set_target_properties(vq-compile PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_up}/${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS vq-compile RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  _vq_relative_to_prefix(pc_up ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(VQ_PC_PREFIX "\${pcfiledir}/${pc_up}")
  # An include folder given as an absolute path is where the headers go
  # whatever the prefix, and the file names it so.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(VQ_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(VQ_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  list(JOIN VQ_SANITIZER_LINK_OPTIONS " " VQ_PC_SANITIZER_LIBS)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vqLV64.pc.in ${PROJECT_BINARY_DIR}/install/vqLV64.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/vqLV64.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  install(EXPORT vqLV64Targets NAMESPACE vqLV64:: DESTINATION ${VQ_INSTALL_CMAKEDIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vqLV64Config.cmake.in
    ${PROJECT_BINARY_DIR}/install/vqLV64Config.cmake INSTALL_DESTINATION ${VQ_INSTALL_CMAKEDIR})
  # A later library with the same major version serves a program built
  # against an earlier one; a new major version is a new ABI.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/vqLV64ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/install/vqLV64Config.cmake
                ${PROJECT_BINARY_DIR}/install/vqLV64ConfigVersion.cmake
          DESTINATION ${VQ_INSTALL_CMAKEDIR})
endfunction()
