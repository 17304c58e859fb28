# Quick start:  make demo   |   make test
# Other targets: make web (the viewer page, in build/web/), make bench, make fuzz,
#                make install PREFIX=..., make clean

PREFIX       ?= /usr/local
JOBS         ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SUDO         := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

PKGS_BUILD := cmake ninja-build g++ make pkg-config flex bison zlib1g-dev libdeflate-dev libcli11-dev libpng-dev \
              libcurl4-openssl-dev gfortran
PKGS_TEST  := googletest libgtest-dev libgmock-dev binutils locales nlohmann-json3-dev \
              pybind11-dev python3-dev python3-numpy python3-pytest \
              python3-xarray python3-dask python3-distributed python3-venv python3-pip python3-setuptools
# The VTK, meshio and ParaView bridges' tests: pvpython renders under a
# virtual X display (python3-paraview also brings VTK's Python modules).
PKGS_TEST  += paraview python3-paraview xvfb xauth python3-meshio
# Real third-party data for the bridges: Gmsh makes the meshes the tests
# convert, nibabel ships the volumes they read.
PKGS_TEST  += gmsh python3-gmsh python3-nibabel
# nginx serves files to the HTTP source's tests; fsspec's stores (its HTTP one
# through aiohttp) reach them from Python.
PKGS_TEST  += nginx-light python3-fsspec python3-aiohttp
# The compiled ParaView reader plugin: ParaView's development files, and what
# their CMake files look for without the package depending on it (VTK's
# double-conversion and utf8cpp headers, MPI's, as Debian's ParaView is built
# with MPI); mpiexec runs pvbatch on several ranks.
PKGS_PARAVIEW := paraview-dev libdouble-conversion-dev libutfcpp-dev libopenmpi-dev openmpi-bin
PKGS_TEST  += $(PKGS_PARAVIEW)
# The MPI library (mpi/) is built when MPI is found: its tests run the ranks
# under Debian's Open MPI, with the C and Fortran (mpi_f08) wrappers.
PKGS_TEST  += openmpi-bin libopenmpi-dev
PKGS_BENCH := libbenchmark-dev pybind11-dev python3-dev python3-numpy python3-xarray python3-dask
# The to_vtk benchmark needs VTK's Python modules.
PKGS_BENCH += python3-paraview
# Reads over HTTP: nginx serves the files, curl is the speed to match;
# partial reads side by side with h5py.
PKGS_BENCH += nginx-light curl python3-h5py
# The ParaView plugin against ParaView's own raw image reader in pvbatch.
PKGS_BENCH += $(PKGS_PARAVIEW) paraview python3-paraview xvfb xauth
# The MPI writer is measured against a collective parallel-HDF5 write and
# read of the same boxes (bench/mpi_hdf5.c).
PKGS_BENCH += openmpi-bin libopenmpi-dev libhdf5-openmpi-dev
# Remote partial reads side by side with zarr through fsspec's HTTP mapper.
PKGS_BENCH += python3-zarr python3-fsspec python3-aiohttp
PKGS_FUZZ  := clang libclang-rt-14-dev
# The viewer page: the library built to WebAssembly by Debian's emscripten,
# with zlib and libdeflate compiled from Debian's source packages (dpkg-dev
# unpacks them); its tests run in Debian's Chromium, driven by playwright-core
# from npm (web/tests/package.json pins it), served by nginx.
PKGS_WEB   := emscripten dpkg-dev cmake ninja-build flex bison
PKGS_WEB_TEST := chromium nginx-light

# Installs the Debian packages of $(1) that are missing, and says which
# (waiting for another install to finish rather than failing on its lock).
define ensure_packages
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing missing packages:" $$missing; \
	  $(SUDO) apt-get -o DPkg::Lock::Timeout=900 update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq $$missing >/dev/null; \
	fi
endef

CMAKE_GEN := -G Ninja
CCACHE    := $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: demo test test-threads test-web test-paraview paraview-plugin web bench bench-web fuzz install clean deps-build deps-test deps-bench deps-fuzz \
        deps-web deps-web-test

deps-build:
	$(call ensure_packages,$(PKGS_BUILD))

deps-test: deps-build
	$(call ensure_packages,$(PKGS_TEST))

deps-bench: deps-build
	$(call ensure_packages,$(PKGS_BENCH))

deps-fuzz: deps-build
	$(call ensure_packages,$(PKGS_FUZZ))

deps-web:
	$(call ensure_packages,$(PKGS_WEB))

# npm comes with Debian's nodejs package, or with another nodejs already
# installed (whose package then conflicts with Debian's npm).
deps-web-test: deps-web
	$(call ensure_packages,$(PKGS_WEB_TEST))
	@command -v npm >/dev/null || { echo "Installing missing packages: npm"; \
	  $(SUDO) apt-get -o DPkg::Lock::Timeout=900 update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq npm >/dev/null; }

build/release/build.ninja: | deps-build
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPELXAMESH_BUILD_TESTS=OFF

# The tool on the sample files of examples/: info, check, stats, a convert
# round trip and slice previews (PNG images in build/demo/); then the C and
# Fortran examples write their lattices and read boxes of them.
demo: deps-build build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	@examples/demo.sh build/release/tools/pelxamesh examples build/demo
	@examples/demo_capi.sh build/release

# Tests run on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps-test
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DPELXAMESH_SANITIZE=ON -DPELXAMESH_BUILD_TESTS=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-threads
	$(MAKE) --no-print-directory test-paraview
	$(MAKE) --no-print-directory test-web WEB_TOOL=build/asan/tools/pelxamesh

# The tests that use the library from several threads, under ThreadSanitizer.
THREAD_TESTS   := *Concurrent*:*Threads*:*SeveralThreads*
THREAD_SUITES  := reader_test codecs_test round_trip_test write_test threads_test partial_read_test http_source_test
test-threads: deps-test
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELXAMESH_TSAN=ON \
	  -DPELXAMESH_BUILD_TESTS=ON -DPELXAMESH_BUILD_TOOLS=OFF
	cmake --build build/tsan -j $(JOBS) --target $(THREAD_SUITES)
	for t in $(THREAD_SUITES); do \
	  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/$$t --gtest_filter='$(THREAD_TESTS)' || exit 1; \
	done

# The compiled ParaView reader plugin, in build/paraview/lib/paraview-plugins/
# (with the Python module, which its tests compare with). Built without
# sanitizers: ParaView's executables cannot load a plugin that needs their
# runtime. Only the library, the module and the plugin are built.
PARAVIEW_BUILD := build/paraview
# Debian's interpreter, whose NumPy, pytest, Gmsh and nibabel the tests use
# (another python3 first on PATH usually has none of them).
PV_PYTHON      := $(if $(wildcard /usr/bin/python3),/usr/bin/python3,python3)
paraview-plugin: deps-test
	cmake -S . -B $(PARAVIEW_BUILD) $(CMAKE_GEN) $(CCACHE) -DCMAKE_BUILD_TYPE=Release -DPELXAMESH_BUILD_TESTS=OFF \
	  -DPELXAMESH_BUILD_TOOLS=OFF -DPELXAMESH_BUILD_FORTRAN=OFF -DPELXAMESH_BUILD_PYTHON=ON \
	  -DPELXAMESH_BUILD_PARAVIEW=ON >/dev/null
	cmake --build $(PARAVIEW_BUILD) -j $(JOBS) --target PelxaMeshReader pelxamesh_python

# The plugin in pvpython and pvbatch (alone and under mpiexec), on a virtual
# X display, against nginx on a loopback port (tests/paraview_plugin/).
test-paraview: paraview-plugin
	PYTHONPATH=$(CURDIR)/$(PARAVIEW_BUILD)/python \
	  PELXAMESH_PARAVIEW_PLUGIN=$(CURDIR)/$(PARAVIEW_BUILD)/lib/paraview-plugins/PelxaMeshReader/PelxaMeshReader.so \
	  timeout 1200 $(PV_PYTHON) -m pytest -q -p no:cacheprovider $(CURDIR)/tests/paraview_plugin

# The viewer: a static site in build/web/ (index.html, its scripts, the
# module's .js and .wasm). Debian's emcc finds its acorn only through
# NODE_PATH when the node on PATH is not Debian's.
WEB_DEPS := build/web-deps
WEB_ENV  := NODE_PATH=/usr/share/nodejs PKG_CONFIG_LIBDIR=$(CURDIR)/$(WEB_DEPS)/lib/pkgconfig PKG_CONFIG_PATH=
web: deps-web
	web/fetch_sources.sh $(WEB_DEPS)/src
	@[ -f $(WEB_DEPS)/lib/libz.a ] && [ -f $(WEB_DEPS)/lib/libdeflate.a ] || \
	  $(WEB_ENV) web/build_deps.sh $(WEB_DEPS)/src $(WEB_DEPS)
	$(WEB_ENV) emcmake cmake -S . -B build/web-cmake $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS="-fexceptions" \
	  -DZLIB_INCLUDE_DIR=$(CURDIR)/$(WEB_DEPS)/include -DZLIB_LIBRARY=$(CURDIR)/$(WEB_DEPS)/lib/libz.a \
	  -DPELXAMESH_BUILD_TESTS=OFF -DPELXAMESH_BUILD_TOOLS=OFF -DPELXAMESH_BUILD_PYTHON=OFF >/dev/null
	$(WEB_ENV) cmake --build build/web-cmake -j $(JOBS) --target pelxamesh_web
	mkdir -p build/web
	cp build/web-cmake/web/pelxamesh.js build/web-cmake/web/pelxamesh.wasm web/site/* build/web/
	@echo "The viewer is in build/web/: serve that folder and open index.html."

# The viewer in headless Chromium, against the tool's own output (WEB_TOOL:
# the tool to compare with, built here when missing). Screenshots go to
# build/web-tests/out/. playwright-core is installed from the lockfile.
WEB_TOOL ?= build/release/tools/pelxamesh
build/web-tests/node_modules/.installed: web/tests/package.json web/tests/package-lock.json | deps-web-test
	mkdir -p build/web-tests
	cp web/tests/package.json web/tests/package-lock.json build/web-tests/
	cd build/web-tests && npm ci --no-audit --no-fund --loglevel=error
	touch $@

test-web: deps-web-test web build/web-tests/node_modules/.installed
	@if [ ! -x $(WEB_TOOL) ]; then \
	  cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPELXAMESH_BUILD_TESTS=OFF && \
	  cmake --build build/release -j $(JOBS) --target pelxamesh_tool; fi
	cd build/web-tests && timeout 1200 node $(CURDIR)/web/tests/browser_test.mjs $(CURDIR)/build/web \
	  $(CURDIR)/$(WEB_TOOL) $(CURDIR)/examples out

bench: deps-bench
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPELXAMESH_BUILD_BENCH=ON \
	  -DPELXAMESH_BUILD_TESTS=OFF
	cmake --build build/bench -j $(JOBS)
	@if [ -x bench/run.sh ]; then bench/run.sh build/bench; else echo "No benchmarks yet."; fi
	$(MAKE) --no-print-directory bench-web

# The viewer page's speed in headless Chromium (bench/web_bench.mjs).
bench-web: deps-web-test web build/web-tests/node_modules/.installed
	cd build/web-tests && timeout 1200 node $(CURDIR)/bench/web_bench.mjs $(CURDIR)/build/web

fuzz: deps-fuzz
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPELXAMESH_FUZZ=ON -DPELXAMESH_BUILD_TESTS=OFF -DPELXAMESH_BUILD_TOOLS=OFF
	cmake --build build/fuzz -j $(JOBS)
	@if [ -x fuzz/run.sh ]; then fuzz/run.sh build/fuzz $(FUZZ_SECONDS); else echo "No fuzz targets yet."; fi

install: deps-build
	cmake -S . -B build/install $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPELXAMESH_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build/install -j $(JOBS)
	cmake --install build/install

clean:
	rm -rf build
