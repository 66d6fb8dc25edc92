# Optional front ends (the CLI, the Python module, the GNU Radio block, the
# benchmarks): each one has a cache option THRESH_BUILD_<NAME> of AUTO, ON or OFF.
# AUTO, the default of a top-level build, builds it when its dependencies are
# found and otherwise skips it with one line naming the Debian packages that
# enable it, so configure never stops for a missing front end; ON makes them
# required; OFF leaves it out without looking.

# Declares THRESH_BUILD_<name> for <what> and adds <dir> when every
# `FIND "<find_package arguments>"` lookup succeeds; the lookups run in the
# caller's directory scope (a macro, not a function), so <dir> sees their
# variables and targets without finding them again.
#   thresh_front_end(<name> <dir> <what> DEBIAN <package>... FIND "<args>"...)
macro(thresh_front_end name dir what)
  cmake_parse_arguments(_tfe "" "" "DEBIAN;FIND" ${ARGN})
  if(PROJECT_IS_TOP_LEVEL)
    set(_tfe_default AUTO)
  else()
    set(_tfe_default OFF)
  endif()
  set(THRESH_BUILD_${name} ${_tfe_default} CACHE STRING
      "Build ${what}: AUTO (when its dependencies are found), ON (required) or OFF")
  set_property(CACHE THRESH_BUILD_${name} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${THRESH_BUILD_${name}}" _tfe_mode)

  if(_tfe_mode STREQUAL "AUTO" OR THRESH_BUILD_${name})
    set(_tfe_missing "")
    foreach(_tfe_lookup IN LISTS _tfe_FIND)
      separate_arguments(_tfe_args UNIX_COMMAND "${_tfe_lookup}")
      list(GET _tfe_args 0 _tfe_package)
      find_package(${_tfe_args} QUIET)
      if(NOT ${_tfe_package}_FOUND)
        list(APPEND _tfe_missing ${_tfe_package})
      endif()
    endforeach()
    list(JOIN _tfe_DEBIAN " " _tfe_debian)
    list(JOIN _tfe_missing ", " _tfe_missing)
    if(NOT _tfe_missing)
      add_subdirectory(${dir})
    elseif(_tfe_mode STREQUAL "AUTO")
      message(STATUS "Skipping ${what}: ${_tfe_missing} not found (Debian: ${_tfe_debian})")
    else()
      message(FATAL_ERROR "THRESH_BUILD_${name}=ON, but ${what} needs ${_tfe_missing} "
                          "(Debian: ${_tfe_debian})")
    endif()
  endif()
endmacro()
