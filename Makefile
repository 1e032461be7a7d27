# The two commands of the README:
#   make run    builds and opens the window against the bundled development server
#   make test   installs what is missing, builds and runs the whole test suite
# CI (.ci/run) also runs the suite under sanitizers: make test-asan test-tsan,
# and every fuzz target for a short while: make fuzz FUZZ_SECONDS=30.
#   make deb    the Debian packages pelter and qvs-devserver, into build-deb/
#   make lint   the format check and clang-tidy over src/

JOBS ?= $(shell nproc)
# Most tests wait on servers, sockets and windows rather than compute: on a
# machine with few cores, running at least six at a time halves their time.
CTEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 6 ? 6 : n )))
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 30

.PHONY: deps build test lint test-asan test-tsan fuzz build-asan build-tsan build-fuzz run screenshot bench deb clean

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	ctest --test-dir build --output-on-failure -j $(CTEST_JOBS)

# The layout of .clang-format over every C++ file, and the checks of
# .clang-tidy over the sources of src/ (with the build's compile commands).
lint: build
	scripts/check-format.sh
	JOBS=$(JOBS) scripts/run-clang-tidy.sh build src/

# AddressSanitizer + UndefinedBehaviorSanitizer over the whole suite (the
# benchmarks, which no test runs, are not built).
test-asan: build-asan
	ctest --test-dir build-asan --output-on-failure -j $(CTEST_JOBS) -LE no-sanitize

# ThreadSanitizer over the tests of the background jobs and the channel: only
# those tests and the programs they run are built.
test-tsan: build-tsan
	ctest --test-dir build-tsan --output-on-failure -j $(CTEST_JOBS) -L jobs

# The libFuzzer targets of fuzz/ (GCC, ASan + UBSan), FUZZ_SECONDS each.
fuzz: build-fuzz
	JOBS=$(JOBS) scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The trees of the three targets above, each configured and built without
# running anything: CI builds the second and third while the first's suite runs.
build-asan: deps
	cmake -S . -B build-asan -DPELTER_SANITIZE=address -DPELTER_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan -DPELTER_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target jobs_tests

build-fuzz: deps
	cmake -S . -B build-fuzz -DPELTER_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)

# Builds only the window and the development server, which it runs.
run: deps
	scripts/run-demo.sh build

screenshot: build
	scripts/screenshot.sh build

bench: build
	scripts/run-benchmarks.sh build

# The packages are built without the test suite, which has a run of its own.
deb: deps
	DEB_BUILD_OPTIONS="nocheck parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" scripts/build-deb.sh build-deb

clean:
	rm -rf build build-asan build-tsan build-fuzz build-deb
