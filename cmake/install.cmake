# Installation: the library, its headers, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(PELXAMESH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pelxamesh)

install(TARGETS pelxamesh
  EXPORT pelxameshTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY include/pelxamesh DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/pelxamesh/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelxamesh)

install(EXPORT pelxameshTargets
  NAMESPACE pelxamesh::
  DESTINATION ${PELXAMESH_CMAKE_DIR})

configure_package_config_file(cmake/pelxameshConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pelxameshConfig.cmake
  INSTALL_DESTINATION ${PELXAMESH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pelxameshConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/pelxameshConfig.cmake
  ${PROJECT_BINARY_DIR}/pelxameshConfigVersion.cmake
  DESTINATION ${PELXAMESH_CMAKE_DIR})

# Lets a project use this build tree directly, without installing.
export(EXPORT pelxameshTargets NAMESPACE pelxamesh::
  FILE ${PROJECT_BINARY_DIR}/pelxameshTargets.cmake)

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH PELXAMESH_PC_TO_PREFIX
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" PELXAMESH_PC_TO_PREFIX "${PELXAMESH_PC_TO_PREFIX}")
configure_file(cmake/pelxamesh.pc.in ${PROJECT_BINARY_DIR}/pelxamesh.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pelxamesh.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Fortran module: its library in the same export set (pelxamesh::fortran),
# the module file in a folder of its own, since it belongs to one compiler.
if(TARGET pelxamesh_fortran)
  install(TARGETS pelxamesh_fortran
    EXPORT pelxameshTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  get_target_property(_modules pelxamesh_fortran Fortran_MODULE_DIRECTORY)
  install(FILES ${_modules}/pelxamesh.mod DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelxamesh/fortran)
  configure_file(cmake/pelxamesh-fortran.pc.in ${PROJECT_BINARY_DIR}/pelxamesh-fortran.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pelxamesh-fortran.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
