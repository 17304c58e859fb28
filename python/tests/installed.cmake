# Installs the build into a scratch prefix and imports the module from there:
# it must be found under the prefix and load the library installed beside it.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${err}")
endif()
if(IS_ABSOLUTE "${MODULE_DIR}")
  message(FATAL_ERROR "the test needs a module folder relative to the prefix")
endif()
set(ENV{PYTHONPATH} ${prefix}/${MODULE_DIR})
# Run from the scratch folder: the build folder holds a module of its own.
execute_process(COMMAND ${PYTHON} -c [[
import os, sys
import pelxamesh
prefix = os.path.realpath(sys.argv[1])
assert os.path.realpath(pelxamesh.__file__).startswith(prefix + os.sep), pelxamesh.__file__
libs = {line.split()[-1] for line in open("/proc/self/maps") if "libpelxamesh.so" in line}
assert libs and all(os.path.realpath(l).startswith(prefix + os.sep) for l in libs), libs
doc = pelxamesh.read_string("# PelxaMesh 3D ASCII 3.0\nnNodes 2\nNodes { int X } @1\n@1\n4 5\n")
assert doc.array("X").values.tolist() == [4, 5]
]] ${prefix} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed module failed: ${err}")
endif()
