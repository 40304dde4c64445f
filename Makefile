# The two entry points. Both install what a fresh Debian 12 machine lacks before they build.
.PHONY: run test setup build format fuzz clean

run: setup
	cmake --preset dev
	cmake --build --preset dev
	scripts/run.sh

test: setup
	scripts/test.sh

setup:
	scripts/setup.sh

build: setup
	cmake --preset dev
	cmake --build --preset dev

format:
	scripts/check-format.sh --fix

# A longer fuzzing session than the one the tests run: make fuzz FUZZ_SECONDS=600
FUZZ_SECONDS ?= 300
fuzz: setup
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build
