# The MPI writer's benchmarks (bench/mpi_bench.sh runs them): pelxamesh_mpi
# against parallel HDF5 (Debian's libhdf5-openmpi-dev) on the same boxes.
add_executable(mpi_bench ${CMAKE_CURRENT_LIST_DIR}/mpi_bench.cpp)
target_link_libraries(mpi_bench PRIVATE pelxamesh_mpi)
set_target_properties(mpi_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

set(HDF5_PREFER_PARALLEL ON)
find_package(HDF5 COMPONENTS C QUIET)
if(HDF5_FOUND AND HDF5_IS_PARALLEL)
  add_executable(mpi_hdf5 ${CMAKE_CURRENT_LIST_DIR}/mpi_hdf5.c)
  target_include_directories(mpi_hdf5 PRIVATE ${HDF5_C_INCLUDE_DIRS})
  target_compile_definitions(mpi_hdf5 PRIVATE ${HDF5_C_DEFINITIONS})
  target_link_libraries(mpi_hdf5 PRIVATE ${HDF5_C_LIBRARIES} MPI::MPI_C m)
  set_target_properties(mpi_hdf5 PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
else()
  message(STATUS "parallel HDF5 not found: mpi_bench runs without its peer")
endif()
