# The header grammar, generated into the build tree. Included from the top
# directory, where the library's objects are defined, so that the generated
# source belongs to the same directory as the target that compiles it.
find_package(BISON 3.6 REQUIRED)
set(PELXAMESH_GENERATED ${PROJECT_BINARY_DIR}/generated/reader)
file(MAKE_DIRECTORY ${PELXAMESH_GENERATED})
bison_target(HeaderGrammar ${PROJECT_SOURCE_DIR}/reader/grammar.y ${PELXAMESH_GENERATED}/grammar.cpp
  DEFINES_FILE ${PELXAMESH_GENERATED}/grammar.hpp
  COMPILE_FLAGS "-Wall -Werror")
target_sources(pelxamesh_core PRIVATE
  ${BISON_HeaderGrammar_OUTPUTS}
  ${PROJECT_SOURCE_DIR}/reader/grammar_actions.cpp)
