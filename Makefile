# make run    installs what is missing, builds, starts the service with its defaults
# make test   installs what is missing, builds, runs every test
# make bench  builds and runs the benchmarks

BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build run test bench clean deps

all: build

deps:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tolmere

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps
	@scripts/bootstrap --bench
	@scripts/bench

clean:
	rm -rf $(BUILD)
