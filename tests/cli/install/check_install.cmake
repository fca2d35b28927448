# Installs the build into a fresh prefix, then builds the C example against
# it twice, with find_package and with pkg-config, and runs both and the
# installed quillon. Arguments: BUILD_DIR, SOURCE_DIR, WORK_DIR, C_COMPILER.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
  endif()
endfunction()

# Runs a program that must refuse its missing arguments with status 2.
function(expect_usage program)
  execute_process(COMMAND ${program} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 2 OR NOT err MATCHES "usage")
    message(FATAL_ERROR "${program}: expected the usage text and status 2, got ${result}: ${err}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/QuillonWin32.h lib/libQuillonWin32.so lib/pkgconfig/QuillonWin32.pc
             lib/cmake/QuillonWin32/QuillonWin32Config.cmake bin/quillon)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

set(example ${SOURCE_DIR}/examples/send_zmodem.c)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/cli/install/consumer -B ${WORK_DIR}/consumer -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DEXAMPLE_SOURCE=${example})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
expect_usage(${WORK_DIR}/consumer/consumer)

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs QuillonWin32 RESULT_VARIABLE result
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know QuillonWin32")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The .pc file's run path: the program finds the library in the prefix
  # without LD_LIBRARY_PATH or ldconfig.
  run(${C_COMPILER} ${example} ${flags} -o ${WORK_DIR}/by-pkg-config)
  expect_usage(${WORK_DIR}/by-pkg-config)
endif()

# The installed tool finds the installed library beside it.
run(${prefix}/bin/quillon ports)
file(REMOVE_RECURSE ${WORK_DIR})
