# Installs the build into a scratch prefix and runs the installed ParaView
# plugin file the way ParaView does (its startup folder on PYTHONPATH, no
# path to the package): it must find the package installed under the prefix.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${err}")
endif()
set(plugin ${prefix}/share/pelxamesh/paraview/PelxaMeshReader.py)
set(ENV{PYTHONPATH} ${prefix}/share/pelxamesh/paraview/startup)
execute_process(COMMAND ${PYTHON} -c [[
import os, runpy, sys
prefix = os.path.realpath(sys.argv[2])
plugin = runpy.run_path(sys.argv[1], run_name="PelxaMeshReader")
assert "PelxaMeshReader" in plugin
import pelxamesh.vtk
assert os.path.realpath(pelxamesh.vtk.__file__).startswith(prefix + os.sep), pelxamesh.vtk.__file__
]] ${plugin} ${prefix} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed plugin failed: ${err}")
endif()
