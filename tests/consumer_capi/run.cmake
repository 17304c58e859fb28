# Installs the build into a scratch prefix, then builds the C and Fortran
# examples against it twice, through find_package and through pkg-config
# with plain cc and gfortran, and runs what it built.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# A program's lattice, then a box of it that must show the first node's temperature.
function(exercise writer reader out)
  run(${writer} ${out})
  run(${reader} ${out} Temperature 0 0 0 2 2 1)
  if(NOT last_output MATCHES "\\[0, 0, 0\\] 300\n")
    message(FATAL_ERROR "read_box printed no temperature of 300 at node 0:\n${last_output}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
separate_arguments(cflags UNIX_COMMAND "${C_FLAGS}")

# find_package(pelxamesh CONFIG)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_Fortran_FLAGS=${C_FLAGS}"
    -DCMAKE_Fortran_COMPILER=${FC} -DWITH_FORTRAN=${WITH_FORTRAN}
    -DEXAMPLES_DIR=${EXAMPLES_DIR} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
exercise(${WORK_DIR}/cmake-build/write_lattice_c ${WORK_DIR}/cmake-build/read_box ${WORK_DIR}/cmake_c.pxm)
if(WITH_FORTRAN)
  exercise(${WORK_DIR}/cmake-build/write_lattice_f ${WORK_DIR}/cmake-build/read_box ${WORK_DIR}/cmake_f.pxm)
endif()

# pkg-config, with the C compiler alone: the C++ runtime comes in through the library.
file(GLOB_RECURSE pcfile ${prefix}/*/pelxamesh.pc)
get_filename_component(pcdir "${pcfile}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
function(flags_of package var)
  execute_process(COMMAND pkg-config --cflags --libs ${package} OUTPUT_VARIABLE flags
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${package}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${var} ${flags} PARENT_SCOPE)
endfunction()
flags_of(pelxamesh cflags_pc)
string(REGEX MATCH "-L[^;]+" libflag "${cflags_pc}")
string(SUBSTRING "${libflag}" 2 -1 libdir)
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${CC} -std=c99 -Wall -Wextra -pedantic -Werror ${cflags} ${EXAMPLES_DIR}/c/write_lattice.c ${cflags_pc} -lm
    -o ${WORK_DIR}/write_lattice_c)
run(${CC} -std=c99 -Wall -Wextra -pedantic -Werror ${cflags} ${EXAMPLES_DIR}/c/read_box.c ${cflags_pc}
    -o ${WORK_DIR}/read_box)
exercise(${WORK_DIR}/write_lattice_c ${WORK_DIR}/read_box ${WORK_DIR}/pc_c.pxm)
if(WITH_FORTRAN)
  flags_of(pelxamesh-fortran fflags_pc)
  run(${FC} -std=f2008 -Wall ${cflags} ${EXAMPLES_DIR}/fortran/write_lattice.f90 ${fflags_pc}
      -o ${WORK_DIR}/write_lattice_f)
  exercise(${WORK_DIR}/write_lattice_f ${WORK_DIR}/read_box ${WORK_DIR}/pc_f.pxm)
endif()
