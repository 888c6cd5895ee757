# Run by the qdmalloc_install test (cmake -P): installs BUILD_DIR into a
# fresh prefix and uses the installed libqdmalloc.so as others would: found
# by pkg-config and preloaded into the installed qdmm, and linked into a
# find_package(qdmemmgr) consumer.
include(${CMAKE_CURRENT_LIST_DIR}/../install/install_steps.cmake)

# The preload below must be the installed library, not one the caller set.
unset(ENV{LD_PRELOAD})
install_fresh(${LIBDIR}/libqdmalloc.so ${LIBDIR}/pkgconfig/qdmalloc.pc ${LIBDIR}/cmake/qdmemmgr/qdmemmgrConfig.cmake)

use_installed_pkgconfig()
execute_process(COMMAND ${PKG_CONFIG} --variable=library qdmalloc RESULT_VARIABLE rc OUTPUT_VARIABLE library
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT EXISTS "${library}")
  message(FATAL_ERROR "pkg-config --variable=library qdmalloc answered '${library}' (${rc})")
endif()
run("qdmm on the installed libqdmalloc.so"
  COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${library} QDMALLOC_OPTIONS=stats=1 ${prefix}/bin/qdmm version MAJOR_VER
  EXPECT "^9\n.*qdmalloc: stats: calls malloc [1-9]" WITH_STDERR)

set(build ${WORK_DIR}/consumer-build)
run("configure the consumer" COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror")
run("build the consumer" COMMAND ${CMAKE_COMMAND} --build ${build})
run("qdmemmgr::qdmalloc" COMMAND ${build}/malloc_consumer EXPECT "qdmalloc consumer: ok")
