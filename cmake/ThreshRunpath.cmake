# thresh_runpath_to_libdir(<var> <dir>): the RUNPATH a file installed in <dir> (relative to the
# prefix) needs to find libthresh: none when the library directory is one the dynamic loader
# searches anyway (a /usr install, the Debian packages, where lintian refuses one), else a path
# relative to the file ($ORIGIN/...), so that the prefix can move and `cmake --install --prefix`
# may choose another one.
function(thresh_runpath_to_libdir var dir)
  if("${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set(runpath "")
  elseif(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(runpath "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH rel "/prefix/${dir}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set(runpath "$ORIGIN/${rel}")
  endif()
  set(${var} "${runpath}" PARENT_SCOPE)
endfunction()
