# The two entry points. Each installs only what a Debian 12 machine lacks for its job before it
# builds: `run` what building and running need, `test` that and the tests' tools.
.PHONY: run test setup setup-test build format fuzz package clean

run: setup
	cmake --preset run
	cmake --build --preset run
	scripts/run.sh

test: setup-test
	scripts/test.sh

setup:
	scripts/setup.sh run

setup-test:
	scripts/setup.sh test

build: setup
	cmake --preset run
	cmake --build --preset run

# The Debian package, from the release preset.
package: setup
	cmake --preset release
	cmake --build --preset release --target package

format:
	scripts/check-format.sh --fix

# A longer fuzzing session than the one the tests run: make fuzz FUZZ_SECONDS=600
FUZZ_SECONDS ?= 300
fuzz: setup-test
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build
