# Installs the build into a scratch prefix (STEP=install), then builds the
# consumer program against that prefix through the CMake package
# (STEP=cmake) or through pkg-config (STEP=pkgconfig) and runs it.
cmake_minimum_required(VERSION 3.25)

string(CONCAT expected_output "decoded 5: 10 10.5 11 7 3\nencoded 16 bytes\nbounded 15 bytes for 3 samples\n"
  "check 0: 5 samples, runs 4\nlibrary version as in the headers\n")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")

function(run_consumer program)
  execute_process(COMMAND "${program}" OUTPUT_VARIABLE out ERROR_VARIABLE err
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT out STREQUAL expected_output)
    message(FATAL_ERROR "consumer ${program} exited with ${status}\n"
      "output:\n${out}${err}\nexpected:\n${expected_output}")
  endif()
  message(STATUS "consumer output as expected:\n${out}")
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE "${PREFIX}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${status})")
  endif()
  foreach(file include/orb_iot.h include/orb_iot_fit.h)
    if(NOT EXISTS "${PREFIX}/${file}")
      message(FATAL_ERROR "${file} is not installed")
    endif()
  endforeach()

elseif(STEP STREQUAL "cmake")
  set(build "${WORK_DIR}/consumer-cmake")
  file(REMOVE_RECURSE "${build}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
      "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
      -DCMAKE_BUILD_TYPE=Release
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring the consumer with find_package(orb_iot) failed")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building the consumer against orb_iot::orb_iot failed")
  endif()
  run_consumer("${build}/consumer")

elseif(STEP STREQUAL "pkgconfig")
  find_program(PKG_CONFIG NAMES pkg-config pkgconf)
  if(NOT PKG_CONFIG)
    message("ORB_IOT_TEST_SKIPPED: pkg-config is not installed, so the pkg-config consumer is not checked")
    return()
  endif()
  file(GLOB_RECURSE pc_files "${PREFIX}/*/orb_iot.pc")
  if(NOT pc_files)
    message(FATAL_ERROR "no orb_iot.pc under ${PREFIX}")
  endif()
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  unset(ENV{PKG_CONFIG_LIBDIR})
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs orb_iot orb_iot_fit
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  execute_process(COMMAND "${PKG_CONFIG}" --variable=libdir orb_iot
    OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know orb_iot (PKG_CONFIG_PATH=${pc_dir})")
  endif()
  file(REAL_PATH "${PREFIX}" real_prefix)
  file(REAL_PATH "${libdir}" real_libdir)
  if(NOT EXISTS "${real_libdir}" OR NOT real_libdir MATCHES "^${real_prefix}/")
    message(FATAL_ERROR "orb_iot.pc installed under ${PREFIX} points elsewhere: "
      "libdir=${libdir}; pkg-config gives: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(program "${WORK_DIR}/consumer-pkgconfig")
  execute_process(COMMAND "${C_COMPILER}" ${c_flags} "${CONSUMER_DIR}/consumer.c" -o "${program}"
      ${flags} ${linker_flags} "-Wl,-rpath,${libdir}"
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "compiling the consumer with `pkg-config --cflags --libs orb_iot` "
      "(${flags}) failed:\n${err}")
  endif()
  run_consumer("${program}")

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
