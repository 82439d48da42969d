# make run    installs what is missing, builds, starts the service with its defaults
# make test   installs what is missing, builds, runs every test
# make bench  builds and runs the benchmarks
# make fuzz   builds the libFuzzer targets with clang and runs each for
#             FUZZ_SECONDS (default 60)
# make install  builds and installs tolmere, tolmere-mcp and the systemd user
#               unit under PREFIX (default /usr/local), below DESTDIR if set
# make deb      builds the Debian package in $(BUILD)-deb

BUILD ?= build
JOBS ?= $(shell nproc)

PREFIX ?= /usr/local

.PHONY: all build run test test-asan test-tsan fuzz bench clean deps install deb

all: build

deps:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

# Configured again, so that tools installed since (node, chromium) are found.
build: deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Only the service: the tests and fuzz replayers, and the browser and node
# the tests use, are left to make test.
run:
	@scripts/bootstrap --run
	$(MAKE) $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tolmere
	$(BUILD)/tolmere

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan test-tsan

# The tests again under sanitizers: all of them with ASan and UBSan, the
# concurrency tests with TSan. Any report fails the test.
SAN_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
TSAN_TESTS = MemoryViewTest|LoadE2E|MemoriesE2E.Reads|JournalWriterE2E|JournalWriterTest|JournalWriterModes|SessionTest|IndexE2E|IndexBuildTest|FaultE2E.Kill|SimilarE2E.Fresh|VersionsE2E.Racing

test-asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOLMERE_SANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && $(SAN_ENV) ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOLMERE_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS) --target tolmere e2e_tests core_tests http_tests
	cd $(BUILD)-tsan && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= request session json_body memory_text names keywords threshold imports markdown

fuzz:
	@scripts/bootstrap --fuzz
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DTOLMERE_TESTS=OFF -DTOLMERE_FUZZ=ON \
	  -DTOLMERE_SANITIZE=fuzzer-no-link,address,undefined
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	scripts/fuzz $(BUILD)-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench: deps
	@scripts/bootstrap --bench
	@scripts/bench

install: deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS) --target tolmere tolmere-mcp
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

deb: deps
	cmake -S . -B $(BUILD)-deb -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_INSTALL_PREFIX=/usr -DTOLMERE_TESTS=OFF
	cmake --build $(BUILD)-deb -j $(JOBS) --target tolmere tolmere-mcp
	cd $(BUILD)-deb && cpack -G DEB
	@ls $(BUILD)-deb/*.deb

clean:
	rm -rf $(BUILD) $(BUILD)-deb $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz
