# Installs the build into a scratch prefix (STEP=install), then builds the
# consumer program against that prefix through the CMake package
# (STEP=cmake) or through pkg-config (STEP=pkgconfig) and runs it.  The
# documentation's error-bounded and frame snippets (from SNIPPET_DOCS) are
# built the same two ways, naming orb_iot_fit alone (STEP=snippets_cmake,
# STEP=snippets_pkgconfig): the package must bring liborb_iot with it.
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

# Every C code block of the documentation pages SNIPPET_DOCS that encodes
# within a bound or compresses a frame, each as the body of a function of its
# own in the harness (their #include lines at the top).  CMake's lists split
# on ';' and pair brackets, so those are kept out of the way while the blocks
# are found.  Sets `snippets_source` to the file written.
function(write_snippets_program)
  set(includes "")
  set(functions "")
  set(calls "")
  set(number 0)
  foreach(doc IN LISTS SNIPPET_DOCS)
    file(READ "${doc}" text)
    string(REPLACE ";" "@SEMICOLON@" text "${text}")
    string(REPLACE "[" "@OPEN@" text "${text}")
    string(REPLACE "]" "@CLOSE@" text "${text}")
    string(REGEX MATCHALL "```c\n[^`]*```" blocks "${text}")
    set(found 0)
    foreach(block IN LISTS blocks)
      if(NOT block MATCHES "orb_iot_fit_encode_series|orb_iot_fit_frame_compress")
        continue()
      endif()
      math(EXPR number "${number} + 1")
      set(found 1)
      string(REGEX REPLACE "^```c\n" "" block "${block}")
      string(REGEX REPLACE "```$" "" block "${block}")
      string(REGEX MATCHALL "#include <[^>\n]+>" block_includes "${block}")
      string(REGEX REPLACE "#include <[^>\n]+>" "" block "${block}")
      list(JOIN block_includes "\n" block_includes)
      get_filename_component(name "${doc}" NAME)
      string(APPEND includes "${block_includes}\n")
      string(APPEND functions "/* from ${name} */\nstatic int snippet_${number}(const double *samples, "
        "uint64_t n, double *decoded, const float *values) {\n${block}\n    return 0@SEMICOLON@\n}\n\n")
      string(APPEND calls "    if (snippet_${number}(samples, SERIES, decoded, values) != 0) return 1@SEMICOLON@\n")
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "no C snippet that encodes within a bound or compresses a frame in ${doc}")
    endif()
  endforeach()
  foreach(name includes functions calls)
    string(REPLACE "@SEMICOLON@" ";" ${name} "${${name}}")
    string(REPLACE "@OPEN@" "[" ${name} "${${name}}")
    string(REPLACE "@CLOSE@" "]" ${name} "${${name}}")
  endforeach()
  set(SNIPPET_INCLUDES "${includes}")
  set(SNIPPET_FUNCTIONS "${functions}")
  set(SNIPPET_CALLS "${calls}")
  set(source "${WORK_DIR}/snippets.c")
  configure_file("${CONSUMER_DIR}/snippets/harness.c.in" "${source}" @ONLY)
  set(snippets_source "${source}" PARENT_SCOPE)
endfunction()

function(build_with_cmake project_dir build_name what)
  set(build "${WORK_DIR}/${build_name}")
  file(REMOVE_RECURSE "${build}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${project_dir}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
      "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
      -DCMAKE_BUILD_TYPE=Release ${ARGN}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${what} with find_package(orb_iot) failed")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building ${what} against the installed package failed")
  endif()
endfunction()

# Points pkg-config at the installed .pc files; sets `libdir` (orb_iot's).
function(use_installed_pkgconfig)
  find_program(PKG_CONFIG NAMES pkg-config pkgconf)
  if(NOT PKG_CONFIG)
    message("ORB_IOT_TEST_SKIPPED: pkg-config is not installed, so the pkg-config consumer is not checked")
    set(PKG_CONFIG "" PARENT_SCOPE)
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
  execute_process(COMMAND "${PKG_CONFIG}" --variable=libdir orb_iot
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(PKG_CONFIG "${PKG_CONFIG}" PARENT_SCOPE)
  set(pc_dir "${pc_dir}" PARENT_SCOPE)
  set(libdir "${dir}" PARENT_SCOPE)
endfunction()

# Compiles `source` with the flags pkg-config gives for `modules` and runs it.
function(build_with_pkgconfig source program modules expected)
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs ${modules}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${modules} (PKG_CONFIG_PATH=${pc_dir})")
  endif()
  file(REAL_PATH "${PREFIX}" real_prefix)
  file(REAL_PATH "${libdir}" real_libdir)
  if(NOT EXISTS "${real_libdir}" OR NOT real_libdir MATCHES "^${real_prefix}/")
    message(FATAL_ERROR "orb_iot.pc installed under ${PREFIX} points elsewhere: "
      "libdir=${libdir}; pkg-config gives: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND "${C_COMPILER}" ${c_flags} "${source}" -o "${program}"
      ${flags} -lm ${linker_flags} "-Wl,-rpath,${libdir}"
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "compiling ${source} with `pkg-config --cflags --libs ${modules}` "
      "(${flags}) failed:\n${err}")
  endif()
  set(expected_output "${expected}")
  run_consumer("${program}")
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
  build_with_cmake("${CONSUMER_DIR}" consumer-cmake "the consumer")
  run_consumer("${WORK_DIR}/consumer-cmake/consumer")

elseif(STEP STREQUAL "pkgconfig")
  use_installed_pkgconfig()
  if(PKG_CONFIG)
    build_with_pkgconfig("${CONSUMER_DIR}/consumer.c" "${WORK_DIR}/consumer-pkgconfig"
      "orb_iot;orb_iot_fit" "${expected_output}")
  endif()

elseif(STEP STREQUAL "snippets_cmake")
  write_snippets_program()
  build_with_cmake("${CONSUMER_DIR}/snippets" snippets-cmake "the documentation's snippets"
    "-DSNIPPETS_SOURCE=${snippets_source}")
  set(expected_output "snippets ran\n")
  run_consumer("${WORK_DIR}/snippets-cmake/snippets")

elseif(STEP STREQUAL "snippets_pkgconfig")
  use_installed_pkgconfig()
  if(PKG_CONFIG)
    write_snippets_program()
    build_with_pkgconfig("${snippets_source}" "${WORK_DIR}/snippets-pkgconfig" orb_iot_fit
      "snippets ran\n")
  endif()

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
