# The two entry points of the README: `make run` and `make test`.
# Both install what is missing, build, then run the hub or every test.

BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build test run clean

all: build

deps:
	tools/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	tools/run-demo $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
