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
# The dist-info beside it: found by importlib.metadata, naming xarray's engine,
# and a RECORD that lists every installed file with its hash and size.
import base64, hashlib, importlib.metadata as md
dist = md.distribution("pelxamesh")
assert dist.version == pelxamesh.__version__, dist.version
assert [(e.name, e.value) for e in dist.entry_points if e.group == "xarray.backends"] == [
    ("pelxamesh", "pelxamesh.xarray_backend:PelxaMeshBackendEntrypoint")]
site = os.path.dirname(os.path.dirname(os.path.realpath(pelxamesh.__file__)))
listed = set()
for f in dist.files:
    listed.add(str(f))
    if f.hash:
        data = f.locate().read_bytes()
        assert f.size == len(data), f
        assert f.hash.value == base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode(), f
found = {os.path.relpath(os.path.join(d, n), site) for top in ("pelxamesh", os.path.basename(str(dist._path)))
         for d, _, names in os.walk(os.path.join(site, top)) if "__pycache__" not in d for n in names}
assert found == listed, found ^ listed
]] ${prefix} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed module failed: ${err}")
endif()
