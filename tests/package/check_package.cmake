# Builds and runs the consumer project against the korvane package in four places: the build
# tree and an install tree of this build's library (static or shared), and the same for the
# other kind, built in VARIANT_DIR (kept between runs, so a rebuild is incremental). Against
# each install tree it also compiles the consumer with the flags of `pkg-config korvane`.
# Run by ctest with -DSOURCE_DIR, -DWORK_DIR, -DVARIANT_DIR, -DKORVANE_SOURCE_DIR,
# -DKORVANE_BINARY_DIR, -DLIBRARY_TYPE, -DBUILD_TYPE, -DDEVELOPER, -DCXX_COMPILER, -DCXX_FLAGS,
# -DLAUNCHER and -DPKG_CONFIG.
file(REMOVE_RECURSE "${WORK_DIR}")

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

# Runs the consumer in a fresh node folder; `env` holds "NAME=value" settings for the run.
function(run_consumer dir program)
  file(MAKE_DIRECTORY "${dir}/node")
  run_step("${CMAKE_COMMAND}" -E env ${ARGN} "${program}" "${dir}/node")
endfunction()

# The consumer's CMake project, given how to find the package.
function(check_cmake label)
  set(dir "${WORK_DIR}/${label}")
  message(STATUS "consumer by CMake: ${label}")
  run_step("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}/build" -G Ninja
    "-DCMAKE_BUILD_TYPE=Debug" "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}" ${ARGN})
  run_step("${CMAKE_COMMAND}" --build "${dir}/build")
  run_consumer("${dir}" "${dir}/build/consumer")
endfunction()

# The consumer compiled by hand with the flags pkg-config gives for the install tree `prefix`.
function(check_pkg_config label prefix type)
  set(dir "${WORK_DIR}/${label}")
  message(STATUS "consumer by pkg-config: ${label}")
  file(GLOB_RECURSE pc_file "${prefix}/*/pkgconfig/korvane.pc")
  if(NOT pc_file)
    message(FATAL_ERROR "no korvane.pc below ${prefix}")
  endif()
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
  set(static_flag "")
  if(type STREQUAL "STATIC_LIBRARY")
    set(static_flag "--static")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${pc_dir}"
      "${PKG_CONFIG}" --cflags --libs ${static_flag} korvane
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config korvane failed (${rc})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
  file(MAKE_DIRECTORY "${dir}")
  run_step(${LAUNCHER} "${CXX_COMPILER}" -std=c++20 ${cxx_flags} "${SOURCE_DIR}/main.cpp"
    -o "${dir}/consumer" ${flags})
  run_consumer("${dir}" "${dir}/consumer" "LD_LIBRARY_PATH=${lib_dir}")
endfunction()

# Every installed header compiles on its own, with only the flags pkg-config gives: none of them
# needs a header that is not installed.
function(check_headers prefix)
  message(STATUS "every installed header alone")
  file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/korvane/*.hpp")
  file(GLOB_RECURSE pc_file "${prefix}/*/pkgconfig/korvane.pc")
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${pc_dir}" "${PKG_CONFIG}" --cflags korvane
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER "${header}" name)
    file(WRITE "${WORK_DIR}/headers/${name}.cpp" "#include <${header}>\n")
    run_step(${LAUNCHER} "${CXX_COMPILER}" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic
      -Werror ${flags} "${WORK_DIR}/headers/${name}.cpp")
  endforeach()
endfunction()

# Every check for one build of the library.
function(check_build label build_dir type)
  check_cmake("${label}-build-tree" "-Dkorvane_DIR=${build_dir}")
  set(prefix "${WORK_DIR}/${label}-prefix")
  run_step("${CMAKE_COMMAND}" --install "${build_dir}" --prefix "${prefix}")
  # The installed programs run as installed (a shared library found without LD_LIBRARY_PATH),
  # and their manual pages and completion are there.
  foreach(program IN ITEMS korvane korvane-setup)
    run_step("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${prefix}/bin/${program}"
      --version)
    file(GLOB_RECURSE pages "${prefix}/*.1")
    list(FILTER pages INCLUDE REGEX "/man1/${program}\\.1$")
    if(NOT pages)
      message(FATAL_ERROR "no manual page ${program}.1 below ${prefix}")
    endif()
  endforeach()
  if(NOT EXISTS "${prefix}/share/bash-completion/completions/korvane")
    message(FATAL_ERROR "no bash completion for korvane below ${prefix}")
  endif()
  check_cmake("${label}-install-tree" "-DCMAKE_PREFIX_PATH=${prefix}")
  check_pkg_config("${label}-pkg-config" "${prefix}" "${type}")
endfunction()

if(LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  set(this_label shared)
  set(other_label static)
  set(other_type STATIC_LIBRARY)
  set(other_shared OFF)
else()
  set(this_label static)
  set(other_label shared)
  set(other_type SHARED_LIBRARY)
  set(other_shared ON)
endif()

check_build("${this_label}" "${KORVANE_BINARY_DIR}" "${LIBRARY_TYPE}")
check_headers("${WORK_DIR}/${this_label}-prefix")

message(STATUS "building the ${other_label} library in ${VARIANT_DIR}")
run_step("${CMAKE_COMMAND}" -S "${KORVANE_SOURCE_DIR}" -B "${VARIANT_DIR}" -G Ninja
  "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DBUILD_SHARED_LIBS=${other_shared}"
  "-DBUILD_TESTING=OFF" "-DKORVANE_BUILD_BENCH=OFF" "-DKORVANE_DEVELOPER=${DEVELOPER}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
run_step("${CMAKE_COMMAND}" --build "${VARIANT_DIR}")
check_build("${other_label}" "${VARIANT_DIR}" "${other_type}")

file(REMOVE_RECURSE "${WORK_DIR}")
