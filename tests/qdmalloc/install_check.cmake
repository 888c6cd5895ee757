# Run by the qdmalloc_install test (cmake -P): installs BUILD_DIR into a
# fresh prefix and uses the installed libqdmalloc.so as others would: found
# by pkg-config and preloaded into the installed qdmm, and linked into a
# find_package(qdmemmgr) consumer.
function(run what)
  cmake_parse_arguments(R "" "EXPECT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${R_COMMAND}\n${out}\n${err}")
  endif()
  if(DEFINED R_EXPECT AND NOT "${out}${err}" MATCHES "${R_EXPECT}")
    message(FATAL_ERROR "${what}: output does not match '${R_EXPECT}':\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{LD_PRELOAD})

run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f ${LIBDIR}/libqdmalloc.so ${LIBDIR}/pkgconfig/qdmalloc.pc ${LIBDIR}/cmake/qdmemmgr/qdmemmgrConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
find_program(PKG_CONFIG pkg-config REQUIRED)
execute_process(COMMAND ${PKG_CONFIG} --variable=library qdmalloc RESULT_VARIABLE rc OUTPUT_VARIABLE library
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT EXISTS "${library}")
  message(FATAL_ERROR "pkg-config --variable=library qdmalloc answered '${library}' (${rc})")
endif()
run("qdmm on the installed libqdmalloc.so"
  COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${library} QDMALLOC_OPTIONS=stats=1 ${prefix}/bin/qdmm version MAJOR_VER
  EXPECT "^9\n.*qdmalloc: stats: calls malloc [1-9]")

set(build ${WORK_DIR}/consumer-build)
run("configure the consumer" COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror")
run("build the consumer" COMMAND ${CMAKE_COMMAND} --build ${build})
run("qdmemmgr::qdmalloc" COMMAND ${build}/malloc_consumer EXPECT "qdmalloc consumer: ok")
