# The front door: `make test` and `make run` set everything up on a fresh Debian 12 machine.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run package check-package bench format format-check clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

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
