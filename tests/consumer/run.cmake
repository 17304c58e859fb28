# Installs the build into a scratch prefix, then builds and runs a consumer
# against it twice: through find_package and through pkg-config.
include(${CMAKE_CURRENT_LIST_DIR}/../install_into_scratch.cmake)

# find_package(pelxamesh CONFIG)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)

# pkg-config
flags_of(pelxamesh flags)
separate_arguments(cxxflags UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX} -std=c++17 ${cxxflags} ${SOURCE_DIR}/main.cpp ${flags} -o ${WORK_DIR}/consumer-pc)
string(REGEX MATCH "-L[^ ;]+" libflag "${flags}")
string(SUBSTRING "${libflag}" 2 -1 libdir)
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${WORK_DIR}/consumer-pc)
