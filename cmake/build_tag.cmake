# Stamps the build record into libpelxamesh.so right after each link; the
# library reserves the area (package/build_tag.cpp), pelxamesh_stamp fills it.
# Only what the build itself knows goes in: no user name, host or machine path.
# Debug information would hold a second copy of the area's initial contents;
# without it the start marker is unique in the library, so the stamp and its
# check find the area by a plain search. (Set here: source properties count
# in the directory of the target that compiles the file.)
set_source_files_properties(${PROJECT_SOURCE_DIR}/package/build_tag.cpp PROPERTIES COMPILE_OPTIONS "-g0")

set(_tweak "${PROJECT_VERSION_TWEAK}")
if(_tweak STREQUAL "")
  set(_tweak 0)
endif()
add_dependencies(pelxamesh pelxamesh_stamp)
add_custom_command(TARGET pelxamesh POST_BUILD
  COMMAND pelxamesh_stamp $<TARGET_FILE:pelxamesh>
    "vendor=pelxamesh project"
    "product=${PROJECT_NAME}"
    "version_major=${PROJECT_VERSION_MAJOR}"
    "version_minor=${PROJECT_VERSION_MINOR}"
    "version_patch=${PROJECT_VERSION_PATCH}"
    "version_tag=${_tweak}"
    "comment=${PROJECT_DESCRIPTION}"
    "compiler=${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}"
    "target_os=${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}"
    "build_cfg=$<CONFIG>"
    "path=${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:pelxamesh>"
  COMMENT "Stamping the build tag into $<TARGET_FILE_NAME:pelxamesh>"
  VERBATIM)
