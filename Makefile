# The front door: `make test` and `make run` set everything up on a fresh Debian 12 machine.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run package check-package bench format format-check clean \
	windows windows-test browser-test

all: build

deps:
	@scripts/install-deps

# Optimised as Debian builds its packages (-O2), without debug information, which the package
# strips and which took a third of the build's time (CMAKE_FLAGS=-DCMAKE_BUILD_TYPE=RelWithDebInfo
# for a build to debug). The Windows programs' tests from Linux are built by `make windows-test`
# alone.
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DCORVANE_WINDOWS_BUILD= $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Most tests wait on sockets, timers and the programs they start more than they compute: twice as
# many at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

# The simulator's panel in a real browser (headless Chromium driven by Selenium from pytest): a
# click read back by corvane-dio, a level set through --control seen on the page, the refusals;
# it leaves the page at 64 devices in docs/sim-panel-64.png.
browser-test: configure
	@scripts/install-deps browser
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target corvane-dio-sim corvane-dio
	@CORVANE_BUILD=$(abspath $(BUILD_DIR)) /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/browser

# Builds only the two programs it starts.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target corvane-dio-sim corvane-dio-tester
	@scripts/run $(BUILD_DIR)

# The .deb, corvane-dio-tester_<version>_<arch>.deb in this folder, made by CPack from what the
# install needs (the programs, their man pages), built without the tests.
package: configure
	@JOBS=$(JOBS) scripts/package $(BUILD_DIR)

# CI's check of the .deb on this machine (root or sudo): lintian, dpkg -i, the installed programs,
# pages, menu entry and window, the installed simulator read over TCP, dpkg -r leaving nothing.
check-package: configure
	@JOBS=$(JOBS) scripts/check-package $(BUILD_DIR)

# Every benchmark program, each figure beside its floor from the same run (BENCH_ARGS for more,
# e.g. BENCH_ARGS=--benchmark_repetitions=5).
BENCH_ARGS ?=
bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@scripts/bench $(BUILD_DIR) $(BENCH_ARGS)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check: deps
	@clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf $(BUILD_DIR)

# Reliability: the suite under sanitizers in its own build folder, and bounded fuzz runs.
SANITIZE_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: check-sanitize fuzz

check-sanitize: deps
	@CMAKE_FLAGS="$(CMAKE_FLAGS)" JOBS=$(JOBS) scripts/check-sanitize $(SANITIZE_DIR)

# Each libFuzzer target for FUZZ_SECONDS on top of fuzz/corpus/<target>/ (make fuzz FUZZ_SECONDS=20).
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz $(FUZZ_DIR)

# Windows: corvane-dio.exe and corvane-dio-sim.exe cross-built with mingw-w64 in their own build
# folder, linked statically, and corvane-dio-windows-x86_64-<version>.zip (the two programs, the
# README, the licence) in this folder. The cross compiler and Wine come from their own list
# (scripts/install-deps windows).
WINDOWS_DIR ?= build-windows

windows:
	@scripts/install-deps windows
	@cmake -S . -B $(WINDOWS_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(WINDOWS_DIR) -j $(JOBS)
	@cp $(WINDOWS_DIR)/windows/corvane-dio-windows-x86_64-*.zip .

# The Windows build's tests under Wine (the protocol, the engines, the options, the programs'
# imports), then the Windows programs against the Linux ones, from the Linux build: each client
# against the other system's simulator, the same bad-input table, watch's Ctrl-C.
# A failing test is not run again. Wine now and then fails to start a program at all (gone, with
# a failure status, within a few milliseconds): scripts/wine-run, which starts every Windows
# program, tries such a start once more and lists it in $(WINDOWS_DIR)/wine.retries, printed
# here at the end, pass or fail.
WINE_RETRIES = $(WINDOWS_DIR)/wine.retries
WINE_CTEST = ctest --output-on-failure -j $(JOBS)
windows-test: windows configure
	@rm -f $(WINE_RETRIES)
	@cd $(WINDOWS_DIR) && $(WINE_CTEST); status=$$?; cd $(CURDIR); \
	  if [ $$status -eq 0 ]; then \
	    cmake -S . -B $(BUILD_DIR) -DCORVANE_WINDOWS_BUILD=$(abspath $(WINDOWS_DIR)) >/dev/null && \
	    cmake --build $(BUILD_DIR) -j $(JOBS) --target windows_client_tests windows_sim_tests && \
	    cd $(BUILD_DIR) && $(WINE_CTEST) -L windows; status=$$?; cd $(CURDIR); \
	  fi; \
	  if [ -s $(WINE_RETRIES) ]; then echo "Wine starts tried again:"; cat $(WINE_RETRIES); fi; \
	  exit $$status
