# Installs the build into a scratch prefix, builds the MPI examples against
# it, runs each on 4 processes (bounded by timeout) and has Python read the
# Fortran example's file.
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

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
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
