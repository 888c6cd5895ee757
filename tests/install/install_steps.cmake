# The steps the install checks (cmake -P scripts) share: a named command
# that must succeed and may have to print something, and the install of
# BUILD_DIR into a fresh prefix under WORK_DIR.

# run(<what> COMMAND ... [EXPECT <regex>] [WITH_STDERR] [WORKING_DIRECTORY <dir>])
# Fails the check, with the command and everything it printed, when the
# command exits non-zero or when its standard output (with WITH_STDERR, its
# standard output followed by its standard error) does not match EXPECT.
function(run what)
  cmake_parse_arguments(R "WITH_STDERR" "EXPECT;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY ${WORK_DIR})
  endif()
  execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY ${R_WORKING_DIRECTORY}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${R_COMMAND}\n${out}\n${err}")
  endif()
  set(seen "${out}")
  if(R_WITH_STDERR)
    set(seen "${out}${err}")
  endif()
  if(DEFINED R_EXPECT AND NOT "${seen}" MATCHES "${R_EXPECT}")
    message(FATAL_ERROR "${what}: output does not match '${R_EXPECT}':\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
endfunction()

# install_fresh(<file>...): installs BUILD_DIR into ${WORK_DIR}/prefix, made
# anew, and fails unless every file (relative to the prefix) is there. Sets
# prefix and libdir (the prefix's LIBDIR) in the caller's scope. Nothing
# from the caller's library path may stand in for the installed files.
macro(install_fresh)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  set(prefix ${WORK_DIR}/prefix)
  set(libdir ${prefix}/${LIBDIR})
  unset(ENV{LD_LIBRARY_PATH})
  run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  foreach(f ${ARGN})
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
endmacro()

# use_installed_pkgconfig(): pkg-config sees the prefix's .pc files and no
# others; sets PKG_CONFIG.
macro(use_installed_pkgconfig)
  set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
  set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
  find_program(PKG_CONFIG pkg-config REQUIRED)
endmacro()
