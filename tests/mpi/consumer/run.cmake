# Installs the build into a scratch prefix, builds the MPI examples against
# it, runs each on 4 processes (bounded by timeout) and has Python read the
# Fortran example's file.
include(${CMAKE_CURRENT_LIST_DIR}/../../install_into_scratch.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_Fortran_COMPILER=${FC} "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_Fortran_FLAGS=${FLAGS}"
    -DEXAMPLES_DIR=${EXAMPLES_DIR} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
foreach(program write_lattice_mpi write_lattice_mpi_f)
  run(${TIMEOUT} 120 ${MPIEXEC} --oversubscribe -n 4 ${WORK_DIR}/build/${program} ${WORK_DIR}/${program}.pxm)
  if(NOT last_output MATCHES "from 4 processes .*boxes read back the same")
    message(FATAL_ERROR "${program} did not read its boxes back:\n${last_output}")
  endif()
endforeach()
if(PYTHON)
  if(PYTHON_PRELOAD)
    set(ENV{LD_PRELOAD} ${PYTHON_PRELOAD})
    set(ENV{ASAN_OPTIONS} "detect_leaks=0:allocator_may_return_null=1")
  endif()
  run(${PYTHON} ${CHECK_SCRIPT} ${WORK_DIR}/write_lattice_mpi_f.pxm)
endif()
