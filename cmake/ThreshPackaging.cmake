# Debian packages built by CPack (scripts/package.sh): one package per install
# component that has content, so gr-thresh appears only when the GNU Radio block
# is built. Configure with CMAKE_INSTALL_PREFIX=/usr (GNUInstallDirs then picks
# the multiarch libdir) and THRESH_DEBIAN_DOCS=ON.
option(THRESH_DEBIAN_DOCS
       "Install each Debian package's copyright and changelog under share/doc (for packaging)" OFF)

set(THRESH_DEBIAN_REVISION 1)
set(_deb_version "${PROJECT_VERSION}-${THRESH_DEBIAN_REVISION}")
set(_deb_dir "${PROJECT_SOURCE_DIR}/packaging")

# component: package name, section, synopsis, then the extended description.
set(_deb_Runtime libthresh0 libs "exact threshold detection on complex float samples"
    "libthresh finds, in blocks of 1,048,576 complex single-precision samples,"
    "every sample whose squared magnitude exceeds a squared threshold, exactly"
    "to the bit on every instruction set and at every thread count."
    ""
    "This package contains the shared library.")
set(_deb_Development libthresh-dev libdevel "exact threshold detection on complex float samples - development files"
    "libthresh finds every sample of a block of complex single-precision"
    "samples whose squared magnitude exceeds a squared threshold."
    ""
    "This package contains the C header, the header-only C++ layer, the CMake"
    "package Thresh and the pkg-config file thresh.pc.")
set(_deb_Tools thresh-tools science "command-line exact threshold detector for I/Q recordings"
    "thresh-detect runs libthresh over raw cf32 or SigMF recordings of any"
    "length and writes the samples above a threshold as CSV rows or as SigMF"
    "annotations, one per run of kept samples.")
set(_deb_Python python3-thresh python "exact threshold detection on numpy complex64 arrays"
    "The Python 3 package thresh runs libthresh on numpy complex64 arrays and"
    "returns the kept samples and their sample numbers; thresh.dask runs it"
    "over dask arrays and python3 -m thresh plot draws an overview of a recording.")
set(_deb_GnuRadio gr-thresh comm "GNU Radio block for exact burst detection"
    "The GNU Radio 3.10 block thresh.detector passes its stream on unchanged,"
    "tags the runs of samples whose squared magnitude exceeds a squared"
    "threshold, computed by libthresh, and sends each run as a PDU.")

# Runtime dependencies no binary names: the interpreter ABI the modules were
# built for (their file names carry it) and numpy, which they import. The GNU
# Radio bindings also compile against numpy's C API, so they need the numpy ABI
# Debian's python3-numpy provides (what dh_numpy3 reads from the same file).
set(_py_depends "python3")
if(Python3_FOUND)
  set(_py "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
  math(EXPR _py_next "${Python3_VERSION_MINOR} + 1")
  set(_py_depends "python3 (>= ${_py}~), python3 (<< ${Python3_VERSION_MAJOR}.${_py_next}), python3-numpy")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${_py_depends}")
set(_numpy_abi "")
if(EXISTS /usr/share/numpy3/versions)
  file(STRINGS /usr/share/numpy3/versions _numpy_abi REGEX "^abi [0-9]+$")
  string(REPLACE "abi " ", python3-numpy-abi" _numpy_abi "${_numpy_abi}")
endif()
set(CPACK_DEBIAN_GNURADIO_PACKAGE_DEPENDS "gnuradio, ${_py_depends}${_numpy_abi}")
# thresh.dask and the plot command load these only when used.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-matplotlib")
foreach(_comp DEVELOPMENT TOOLS PYTHON GNURADIO)
  set(CPACK_COMPONENT_${_comp}_DEPENDS Runtime)
endforeach()
# The packages holding shared libraries in the loader's directories refresh its cache.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${_deb_dir}/triggers")
set(CPACK_DEBIAN_GNURADIO_PACKAGE_CONTROL_EXTRA "${_deb_dir}/triggers")

get_cmake_property(_installed COMPONENTS)
foreach(_comp IN LISTS _installed)
  if(NOT DEFINED _deb_${_comp})
    message(WARNING "Install component '${_comp}' goes into no Debian package; "
                    "give it a row in cmake/ThreshPackaging.cmake")
  endif()
endforeach()
set(CPACK_COMPONENTS_ALL "")
foreach(_comp Runtime Development Tools Python GnuRadio)
  if(NOT _comp IN_LIST _installed)
    continue()
  endif()
  list(APPEND CPACK_COMPONENTS_ALL ${_comp})
  string(TOUPPER ${_comp} _up)
  list(POP_FRONT _deb_${_comp} _package _section)
  list(JOIN _deb_${_comp} "\n" _description)
  set(CPACK_DEBIAN_${_up}_PACKAGE_NAME ${_package})
  set(CPACK_DEBIAN_${_up}_PACKAGE_SECTION ${_section})
  set(CPACK_DEBIAN_${_up}_DESCRIPTION "${_description}")
  if(THRESH_DEBIAN_DOCS)
    install(FILES "${_deb_dir}/copyright" "${PROJECT_BINARY_DIR}/changelog.Debian.gz"
      DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}" COMPONENT ${_comp})
  endif()
endforeach()

if(THRESH_DEBIAN_DOCS)
  # The changelog's newest entry must be the version being packaged.
  file(STRINGS "${_deb_dir}/changelog" _top LIMIT_COUNT 1)
  if(NOT _top MATCHES "^thresh \\(${_deb_version}\\) ")
    message(FATAL_ERROR "packaging/changelog starts with '${_top}', not thresh (${_deb_version})")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_deb_dir}/changelog")
  # -n: no name or time stamp, so the package's bytes do not depend on the build.
  execute_process(COMMAND gzip -9nc "${_deb_dir}/changelog"
    OUTPUT_FILE "${PROJECT_BINARY_DIR}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME thresh)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Each package has its own synopsis, the first line of its description; an
# empty project-wide summary keeps CPack from putting another line above it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "The thresh developers <dev@thresh.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SOURCE thresh)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${THRESH_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The project's own shared libraries (libthresh.so.0, and the GNU Radio block's)
# are not installed while the packages' dependencies are computed;
# dpkg-shlibdeps finds them in the build tree, and the component dependencies
# on libthresh0 stand in for their missing shlibs entries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
set(_deb_dirs "${PROJECT_SOURCE_DIR}")
while(_deb_dirs)
  list(POP_FRONT _deb_dirs _dir)
  get_directory_property(_subdirs DIRECTORY "${_dir}" SUBDIRECTORIES)
  get_directory_property(_targets DIRECTORY "${_dir}" BUILDSYSTEM_TARGETS)
  list(APPEND _deb_dirs ${_subdirs})
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "SHARED_LIBRARY")
      get_target_property(_libdir ${_target} LIBRARY_OUTPUT_DIRECTORY)
      if(NOT _libdir)
        get_target_property(_libdir ${_target} BINARY_DIR)
      endif()
      list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_libdir}")
    endif()
  endforeach()
endwhile()
list(REMOVE_DUPLICATES CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
