# Installs the build into a scratch prefix, then builds the C and Fortran
# examples against it twice, through find_package and through pkg-config
# with plain cc and gfortran, and runs what it built.
include(${CMAKE_CURRENT_LIST_DIR}/../install_into_scratch.cmake)

# A program's lattice, then a box of it that must show the first node's temperature.
function(exercise writer reader out)
  run(${writer} ${out})
  run(${reader} ${out} Temperature 0 0 0 2 2 1)
  if(NOT last_output MATCHES "\\[0, 0, 0\\] 300\n")
    message(FATAL_ERROR "read_box printed no temperature of 300 at node 0:\n${last_output}")
  endif()
endfunction()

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
