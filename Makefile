# Entry points. Each target first installs the packages its own step needs
# and the machine lacks (scripts/install-deps.sh says which, before it does;
# TESSEL_NO_INSTALL=1 skips that), so every one of them works on a fresh
# clone of a fresh machine.
JOBS      ?= $(shell nproc)
CTEST_ARGS = --output-on-failure -j $(JOBS) --timeout 300
FUZZ_SECONDS ?= 30
DEMO_SECONDS ?= 10
PREFIX ?= /usr/local
# What the demo runs: the example client, the automation server module and
# the component runtime it loads, and the standalone demo market.
DEMO_TARGETS = example_client quarnet4 comrt loopback_trading_server

.PHONY: all deps build demo test bench fuzz asan tsan thread-safety install windows windows-test clean

all: build

deps:
	@scripts/install-deps.sh build test

# The first configure leaves the tests out (the demo needs no GoogleTest);
# `build` and `test` switch them on.
build/build.ninja:
	@scripts/install-deps.sh build
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_TESTS=OFF

build: build/build.ninja
	@scripts/install-deps.sh build test
	cmake -S . -B build -DTESSEL_BUILD_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)

# Only the programs the demo runs, not the tests.
demo: build/build.ninja
	cmake --build build -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo.sh build $(DEMO_SECONDS)

test: build
	cd build && ctest $(CTEST_ARGS)

# Headers, libraries, the module and the CMake and pkg-config packages
# under PREFIX (sudo may be needed for the default /usr/local).
install: build/build.ninja
	cmake --build build -j $(JOBS) --target tessel platform comrt quarnet4
	cmake --install build --prefix $(PREFIX)

bench:
	@scripts/install-deps.sh build bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_BENCH=ON \
	  -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_EXAMPLES=OFF
	cmake --build build/bench -j $(JOBS)
	@scripts/bench.sh build/bench

fuzz: fuzz-build
	@scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# The fuzz targets for CI: each replays its seeds, then runs for
# FUZZ_CI_SECONDS on new inputs.
.PHONY: fuzz-build fuzz-ci
FUZZ_CI_SECONDS ?= 5
fuzz-ci: fuzz-build
	@scripts/fuzz.sh build/fuzz $(FUZZ_CI_SECONDS)

fuzz-build:
	@scripts/install-deps.sh build fuzz
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_FUZZ=ON \
	  -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_EXAMPLES=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
	cmake --build build/fuzz -j $(JOBS)

asan:
	@scripts/install-deps.sh build test
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSEL_SANITIZE=address
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_ARGS)

tsan:
	@scripts/install-deps.sh build test
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSEL_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_ARGS)

# The lock facts (platform/thread_annotations.h) checked by clang: builds
# the library, the server, the runtime, the testing code and the tests with
# -Wthread-safety as an error, and runs none of them; then checks that the
# analysis refuses a misuse of the annotated locks.
thread-safety:
	@scripts/install-deps.sh build test fuzz
	CC=clang CXX=clang++ cmake -S . -B build/thread-safety -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTESSEL_BUILD_TESTS=ON -DTESSEL_BUILD_EXAMPLES=OFF \
	  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety"
	cmake --build build/thread-safety -j $(JOBS)
	cd build/thread-safety && ctest $(CTEST_ARGS) -R '^lock_analysis_rejects_misuse$$'

# The 64-bit Windows cross build in build-win/ (mingw-w64, with a static
# OpenSSL built once and cached there, and GoogleTest from the
# distribution's sources): the library, the loopback trading server, the
# library's test program, quarnet4.dll with its type library, and the
# programs that drive it.
windows:
	@scripts/install-deps.sh build windows
	@scripts/build-windows-openssl.sh build-win
	@scripts/build-windows.sh build-win

# That build proven under Wine (prefixes of its own in build-win/): the
# library's tests, the type library against the module, and the module
# registered and driven by script and C++ clients against the native
# loopback trading server.
windows-test: windows build/build.ninja
	cmake --build build -j $(JOBS) --target loopback_trading_server
	@scripts/windows-test.sh build-win

clean:
	rm -rf build

# The soak: SOAK_CYCLES connect/disconnect cycles with every stream open,
# then SOAK_SECONDS of the demo market at its full rate with subscriptions
# coming and going; fails when open descriptors, threads or the heap do not
# return to their starting level (testing/soak/soak_main.cc). A short run
# (20 cycles, 20 s) is the soak_short test of `make test`.
SOAK_CYCLES ?= 200
SOAK_SECONDS ?= 1800
.PHONY: soak
soak: build
	testing/soak/soak.sh build/loopback_trading_server build/quarnet4_soak $(SOAK_CYCLES) $(SOAK_SECONDS)
