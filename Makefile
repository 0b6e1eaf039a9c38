# Thin wrapper over CMake and CTest.
#   make test     install what is missing, build, run the whole suite
#   make demo     build, start the scanner simulator, run the example application
#                 and the README's first example against it
#   make sim      the demo's simulator alone, on COM7 of $(BUILD)/com, until Ctrl-C
#   make asan     the suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#   make tsan     the suite built with ThreadSanitizer
#   make fuzz     the libFuzzer targets (clang, ASan and UBSan), each run for
#                 FUZZ_SECONDS seconds (default 30)
#   make soak     the load runs at full length (4 threads, then downloads,
#                 SOAK_SECONDS = 60 s each, 50 barcodes a second, both modes;
#                 4 threads on two scanners) and 50 unplugs, on the plain and
#                 the ThreadSanitizer build
#   make install  build, then install (PREFIX=/usr/local, DESTDIR=... as usual)
#   make docs     the API reference from include/plxm.h, in $(BUILD)/docs/html
#   make bench    build and run the benchmark (about two minutes, BENCH_ARGS=--quick
#                 about 40 s; docs/performance.md)
#   make windows       plxm.dll for 32-bit Windows and its import library plxm.lib,
#                      cross-built with mingw-w64, in $(WIN_BUILD)
#   make windows-test  ... and its suites under 32-bit Wine
#   make windows-dist  ... and the package plxm-<version>-win32.zip (with its
#                      debug information apart in ...-win32-debug.zip), in $(WIN_BUILD)
BUILD ?= build
WIN_BUILD ?= build-win
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 30
SOAK_SECONDS ?= 60
SOAK_UNPLUGS ?= 50

.PHONY: all deps configure build test install demo sim asan tsan fuzz soak docs bench windows windows-test windows-dist clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) $(if $(PREFIX),--prefix "$(PREFIX)")

demo: configure
	@cmake --build $(BUILD) -j$(JOBS) --target plxm plxm-demo plxm-sim >/dev/null
	@scripts/demo.sh $(BUILD)

sim: configure
	@cmake --build $(BUILD) -j$(JOBS) --target plxm plxm-tool plxm-sim >/dev/null
	@scripts/demo.sh $(BUILD) --sim $(abspath $(BUILD))/com

bench: configure
	@cmake --build $(BUILD) -j$(JOBS) --target plxm-bench >/dev/null
	$(BUILD)/plxm-bench $(BENCH_ARGS)

asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS=-DPLXM_SANITIZE=address,undefined

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS=-DPLXM_SANITIZE=thread

fuzz:
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

soak:
	$(MAKE) build
	$(MAKE) build BUILD=build-tsan CMAKE_ARGS=-DPLXM_SANITIZE=thread
	for b in $(BUILD) build-tsan; do \
	  PLXM_LOAD_SECONDS=$(SOAK_SECONDS) PLXM_UNPLUG_CYCLES=$(SOAK_UNPLUGS) $$b/tests/public_load || exit 1; \
	  PLXM_LOAD_SECONDS=$(SOAK_SECONDS) $$b/tests/public_scanners --gtest_filter='*FourThreads*' || exit 1; \
	done

docs:
	@scripts/install-deps.sh doxygen
	@mkdir -p $(BUILD)/docs
	PLXM_DOCS_OUT=$(BUILD)/docs PLXM_VERSION=$$(sed -n 's/^#define PLXM_VERSION_STRING "\(.*\)"/\1/p' include/plxm.h) \
	  doxygen docs/Doxyfile
	@echo "API reference: $(BUILD)/docs/html/index.html"

# The dependencies without a Windows package (inih, hidapi, GoogleTest) are
# built from source first; see scripts/windows/build-deps.sh.
windows:
	@scripts/windows/install-deps.sh
	@scripts/windows/build-deps.sh $(WIN_BUILD)/deps
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLXM_NATIVE_SIM=$(abspath $(BUILD))/plxm-sim $(CMAKE_ARGS) >/dev/null
	cmake --build $(WIN_BUILD) -j$(JOBS)
	@echo "plxm.dll, its import libraries plxm.lib and libplxm.dll.a, plxm.dll.debug and plxm.exe are in $(WIN_BUILD)/"

# The suites run under 32-bit Wine against the native scanner simulator.
windows-test: windows configure
	cmake --build $(BUILD) -j$(JOBS) --target plxm-sim
	cd $(WIN_BUILD) && ctest --output-on-failure -j$(JOBS)

# The Windows package, from the cross build (scripts/windows/make-dist.sh).
windows-dist: windows
	@scripts/windows/make-dist.sh $(WIN_BUILD) $(WIN_BUILD)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-win
