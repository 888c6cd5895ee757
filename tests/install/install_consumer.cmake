# Run by the install_consumer test (cmake -P): installs BUILD_DIR into a fresh
# prefix under WORK_DIR and checks the installed tree from outside.

include(${CMAKE_CURRENT_LIST_DIR}/install_steps.cmake)

# Nothing from the build tree or the caller's environment may stand in
# for the installed files.
unset(ENV{QDMM_MODULE_PATH})
install_fresh(include/qdmm/qdmm.h include/qdmm/fs.h include/qdmm/ar.h include/qdos/qdos.h
    include/zelcore9/zelcore9.h bin/qdmm ${LIBDIR}/libqdmemmgr.so ${LIBDIR}/libqdos.so
    ${LIBDIR}/libzelcore9.so ${LIBDIR}/cmake/qdmemmgr/qdmemmgrConfig.cmake
    ${LIBDIR}/cmake/qdmemmgr/qdmemmgrConfigVersion.cmake ${LIBDIR}/pkgconfig/qdmemmgr.pc
    include/qdhost/qdhost.h include/qdhost/host.h ${LIBDIR}/libqdhost.so ${LIBDIR}/pkgconfig/qdmemmgr-host.pc)

# A consumer with find_package(qdmemmgr).
set(build ${WORK_DIR}/consumer-build)
run("configure the find_package consumer" COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror ${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
run("build the find_package consumer" COMMAND ${CMAKE_COMMAND} --build ${build})
run("qdmemmgr::headers" COMMAND ${build}/abi_consumer EXPECT "full report code 4582: ok")
run("qdmemmgr::qdmemmgr" COMMAND ${build}/module_consumer EXPECT "MAJOR_VER=9")
run("qdmemmgr::qdos" COMMAND ${build}/qdos_consumer EXPECT "qdos: budget and live count: ok")

# A consumer with pkg-config.
use_installed_pkgconfig()
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qdmemmgr RESULT_VARIABLE rc OUTPUT_VARIABLE flags
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know qdmemmgr in ${libdir}/pkgconfig")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(sanitize UNIX_COMMAND "${CONSUMER_FLAGS}")
run("build the pkg-config consumer" COMMAND ${C_COMPILER} -Wall -Wextra -Werror ${sanitize}
  ${CONSUMER_DIR}/module_consumer.c -o ${WORK_DIR}/pc_module_consumer ${flags} -Wl,-rpath,${libdir})
run("pkg-config qdmemmgr" COMMAND ${WORK_DIR}/pc_module_consumer EXPECT "MAJOR_VER=9")

# The examples module developers start from: qdmemmgr::host, in C and in
# C++, each running the installed module.
set(examples ${WORK_DIR}/examples-build)
run("configure the examples" COMMAND ${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${examples} -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror ${CONSUMER_FLAGS}" "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror ${CONSUMER_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
run("build the examples" COMMAND ${CMAKE_COMMAND} --build ${examples})
run("examples/c" COMMAND ${examples}/c_example EXPECT "c example: ok")
run("examples/cpp" COMMAND ${examples}/cpp_example EXPECT "cpp example: ok")

# The C example with pkg-config qdmemmgr-host alone.
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qdmemmgr-host RESULT_VARIABLE rc OUTPUT_VARIABLE hostFlags
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know qdmemmgr-host in ${libdir}/pkgconfig")
endif()
separate_arguments(hostFlags UNIX_COMMAND "${hostFlags}")
run("build the C example with pkg-config" COMMAND ${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${sanitize}
  ${EXAMPLES_DIR}/c/c_example.c -o ${WORK_DIR}/pc_c_example ${hostFlags} -Wl,-rpath,${libdir})
run("pkg-config qdmemmgr-host" COMMAND ${WORK_DIR}/pc_c_example EXPECT "c example: ok")

# A C++ consumer of qdhost::Host that also calls a qdos control, linked with
# those flags alone, as docs/testing-your-module.md builds one.
run("build the C++ host consumer with pkg-config" COMMAND ${CXX_COMPILER} -std=c++20 -Wall -Wextra -Werror
  ${sanitize} ${CONSUMER_DIR}/host_cpp_consumer.cpp -o ${WORK_DIR}/pc_host_cpp_consumer ${hostFlags}
  -Wl,-rpath,${libdir})
run("pkg-config qdmemmgr-host from C++" COMMAND ${WORK_DIR}/pc_host_cpp_consumer ${libdir}/libqdmemmgr.so
  EXPECT "cpp host and qdos through pkg-config: ok")

# The installed qdmm loads the installed module, which shares its libqdos.
run("qdmm version" COMMAND ${prefix}/bin/qdmm version MAJOR_VER EXPECT "^9\n$")
run("qdmm run" COMMAND ${prefix}/bin/qdmm run --ops 3000 --threads 1 --sessions 2
  --report-dir ${WORK_DIR}/reports EXPECT "all memory returned")
