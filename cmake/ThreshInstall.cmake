# Installation of the shared library, its headers, the CMake package Thresh
# (exporting thresh::thresh) and the pkg-config file thresh.pc.
#
# Only the shared library is installed: the static thresh_internal exists for
# white-box tests. OpenMP stays a private link dependency of libthresh.so
# (DT_NEEDED libgomp), so neither the CMake package nor thresh.pc hands OpenMP
# flags to consumers.
include(CMakePackageConfigHelpers)

set(THRESH_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Thresh" CACHE STRING
    "Where the CMake package files of thresh are installed, relative to the prefix")

install(TARGETS thresh EXPORT ThreshTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
          NAMELINK_COMPONENT Development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/include/thresh/thresh.h"
              "${PROJECT_SOURCE_DIR}/include/thresh/thresh.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/thresh" COMPONENT Development)

install(EXPORT ThreshTargets NAMESPACE thresh::
  DESTINATION "${THRESH_CMAKE_DIR}" COMPONENT Development)
configure_package_config_file(cmake/ThreshConfig.cmake.in
  "${PROJECT_BINARY_DIR}/ThreshConfig.cmake"
  INSTALL_DESTINATION "${THRESH_CMAKE_DIR}")
# Release versions within one major version keep the interface; the ABI has its
# own number, the SOVERSION of libthresh.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/ThreshConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/ThreshConfig.cmake"
              "${PROJECT_BINARY_DIR}/ThreshConfigVersion.cmake"
  DESTINATION "${THRESH_CMAKE_DIR}" COMPONENT Development)

# thresh.pc names its directories relative to its own place (${pcfiledir}), so
# the installed tree stays usable whatever prefix `cmake --install --prefix`
# chose and wherever the tree is moved afterwards.
set(_thresh_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(THRESH_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _thresh_up "/prefix/${_thresh_pc_dir}" "/prefix")
  string(REGEX REPLACE "/$" "" _thresh_up "${_thresh_up}")
  set(THRESH_PC_PREFIX "\${pcfiledir}/${_thresh_up}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(THRESH_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(THRESH_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(cmake/thresh.pc.in "${PROJECT_BINARY_DIR}/thresh.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/thresh.pc"
  DESTINATION "${_thresh_pc_dir}" COMPONENT Development)
