# The two entry points of the README: `make run` and `make test`.
# Both install what is missing, build, then run the hub or every test.

BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

SANITIZE_DIR ?= build-sanitize

.PHONY: all deps build test test-upgrade test-powercut test-lan-flood test-sanitize run payload fuzz clean

all: build

deps:
	tools/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Fails too when the run leaves a process, a network namespace or a
# temporary file behind (tools/run-tests).
test: build
	tools/run-tests $(BUILD_DIR) --output-on-failure -j $(JOBS) -LE 'upgrade|powercut-full|lan-flood-full'

# The database upgrade tier: the hub upgrading a clinic from PostgreSQL 15 to
# the 17 that tools/build-pg17 builds once per machine (a few minutes the
# first time) from Debian's source package.
test-upgrade: build
	tools/build-pg17
	tools/run-tests $(BUILD_DIR) --output-on-failure -j $(JOBS) -L upgrade

# Twenty power cuts at random moments of each scenario (tests/powercut),
# each followed by a normal start that must find everything whole.
test-powercut: build
	tools/run-tests $(BUILD_DIR) --output-on-failure -L powercut-full

# Eighty computers of the clinic's network flooding the whole hub for a
# minute while this computer's desk and API must stay fast (about 2 minutes).
test-lan-flood: build
	tools/run-tests $(BUILD_DIR) --output-on-failure -L lan-flood-full

# The unit and integration tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of their own.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DZORVIN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		tools/run-tests $(SANITIZE_DIR) --output-on-failure -j $(JOBS) -LE 'upgrade|powercut-full|lan-flood-full'

run: build
	tools/run-demo $(BUILD_DIR)

# One self-extracting file: the built hub with the demo installation tree
# appended as its payload.
DEMO_TREE ?= $(BUILD_DIR)/demo-tree
PAYLOAD_OUT ?= $(BUILD_DIR)/zorvin-hub-payload

payload: build
	tools/make-demo-tree $(DEMO_TREE)
	tools/append-payload $(BUILD_DIR)/zorvin-hub $(DEMO_TREE) $(PAYLOAD_OUT)

# Every libFuzzer target of tests/fuzz, built with clang 14 in a build
# directory of its own and run FUZZ_TIME seconds each, FUZZ_JOBS at a time;
# not part of `make test`.
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_JOBS ?= 6

fuzz: deps
	tools/install-deps fuzz
	tests/fuzz/run-fuzz $(FUZZ_DIR) $(FUZZ_TIME) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR)
