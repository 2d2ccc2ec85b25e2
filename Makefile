# make check: install what is missing, build the sanitizer test build, run the tests.
# make demo: install what is missing, build tessel and its two simulators, run the tour
#   (ARGS=--tls over TLS, ARGS='--peer-version 6.20' against an older peer). The build
#   prints one line a stage; its whole output goes to build/demo-build.log.
# make install [PREFIX=/usr/local]: build tessel and pellor-toolbox alone, optimised
#   (build/install: no tests, no benchmarks), and install them under PREFIX.
# make bench: build the optimised flavour and run the benchmarks.
# make fuzz: build the libFuzzer targets with clang and run each for FUZZ_SECONDS.
JOBS ?= $(shell nproc)
PACKAGES = cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libssl-dev libsqlite3-dev openssl \
	tcl8.6-dev tk8.6-dev libx11-dev xvfb xauth xdotool x11-utils x11-apps imagemagick

# What the install's build needs: the two programs and nothing else (no test or
# benchmark libraries, no SQLite, no OpenSSL headers: tessel loads OpenSSL's
# libraries at run time, and the test tools that link it are not built).
INSTALL_PACKAGES = cmake g++ make pkg-config zlib1g-dev tcl8.6-dev tk8.6-dev libx11-dev
INSTALL_TARGETS = tessel pellor-toolbox

FUZZ_SECONDS ?= 60
FUZZ_PACKAGES = clang libclang-rt-14-dev

PREFIX ?= /usr/local
DEMO_LOG = build/demo-build.log

.PHONY: check demo deps build test bench release fuzz clean install

check: deps build test

demo: deps
	@mkdir -p build && : > $(DEMO_LOG)
	@echo "configuring build/test (the whole output goes to $(DEMO_LOG))"
	@cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DPELLOR_SANITIZE=ON -DPELLOR_TESTS=ON \
		>> $(DEMO_LOG) 2>&1 || { echo "configuring failed: see $(DEMO_LOG)"; exit 1; }
	@echo "building tessel and its simulators (the first run takes several minutes)"
	@cmake --build build/test -j $(JOBS) --target tessel tessel-test tessel-run ork-sim vmdb-console-sim \
		>> $(DEMO_LOG) 2>&1 || { echo "the build failed: see $(DEMO_LOG)"; exit 1; }
	@echo "running the tour"
	@./tools/tessel-run/demo build/test $(ARGS)

deps:
	@./scripts/install-deps $(PACKAGES)

build:
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DPELLOR_SANITIZE=ON -DPELLOR_TESTS=ON
	cmake --build build/test -j $(JOBS)

test:
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 300

release:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPELLOR_SANITIZE=OFF -DPELLOR_TESTS=OFF -DPELLOR_BENCH=ON
	cmake --build build/release -j $(JOBS)

# Every benchmark runs; the target fails when any of them reported an error.
bench: deps release
	@failed=""; for b in build/release/*_bench; do echo "== $$b"; \
		$$b --benchmark_min_time=0.2 || failed="$$failed $$b"; done; \
	if [ -n "$$failed" ]; then echo "benchmarks that reported an error:$$failed"; exit 1; fi

fuzz: deps
	@./scripts/install-deps $(FUZZ_PACKAGES)
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLOR_FUZZ=ON -DPELLOR_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS)
	./scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

install:
	@./scripts/install-deps $(INSTALL_PACKAGES)
	cmake -S . -B build/install -DCMAKE_BUILD_TYPE=Release -DPELLOR_SANITIZE=OFF -DPELLOR_TESTS=OFF -DPELLOR_BENCH=OFF
	cmake --build build/install -j $(JOBS) --target $(INSTALL_TARGETS)
	cmake --install build/install --prefix $(PREFIX)

clean:
	rm -rf build
