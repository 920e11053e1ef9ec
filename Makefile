# The only entry points a user needs: build, test, demo, bench, fuzz, reliability, install,
# package, clean.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)

.PHONY: all deps build test demo bench fuzz reliability install package clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_TESTS=OFF >/dev/null
	@cmake --build build -j $(JOBS)

# The suite runs under AddressSanitizer and UndefinedBehaviorSanitizer, in its own build tree,
# at -O1 with line tables only (stack traces still name file and line), and as a unity build:
# eight sources compiled as one read the shared headers once, which halves a fresh tree's build.
TEST_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_SANITIZE=ON -DKS_TESTS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON
test: deps
	@cmake -S . -B build-test -G Ninja $(TEST_FLAGS) >/dev/null
	@cmake --build build-test -j $(JOBS)
	@cd build-test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	@SECONDS=20 JOBS=$(JOBS) bash scripts/fuzz.sh

demo: build
	@bash scripts/demo.sh

# libFuzzer targets over every parser of outside input; SECONDS per target (default 20), or
# RUNS executions each.
fuzz: deps
	@SECONDS=$(or $(SECONDS),20) RUNS=$(RUNS) JOBS=$(JOBS) bash scripts/fuzz.sh

# The long forms of the reliability harnesses (root): 100 SIGKILL trials, 10,000 hostile swaps,
# the full-disk and bad-input tables; then every fuzz target to a million executions (30 minutes
# at most each, JOBS at a time).
reliability: deps
	@cmake -S . -B build-test -G Ninja $(TEST_FLAGS) >/dev/null
	@bash scripts/reliability.sh build-test
	@RUNS=1000000 SECONDS=1800 JOBS=$(JOBS) bash scripts/fuzz.sh

bench: build
	@bash bench/run.sh

# Installs the Release build under /usr (configuration under /etc); DESTDIR stages it elsewhere.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix /usr

# The Debian package, from its own Release build: build-pkg/kestrel-scrubber_VERSION_ARCH.deb.
# PACKAGE_CMAKE_ARGS adds cmake settings (-DKS_SENTRY_DEFAULT_DSN=... for a deployment).
package: deps
	@JOBS=$(JOBS) bash packaging/build-deb.sh build-pkg $(PACKAGE_CMAKE_ARGS)

clean:
	@rm -rf build build-test build-bench build-pkg build-fuzz
