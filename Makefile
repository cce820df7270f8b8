# Front door of the build. Each target installs what it needs (scripts/setup.sh), then
# drives CMake in build/.
#
#   make          build build/vornx64.efi and the host tools
#   make check    build everything and run all tests (unit tests and QEMU scenarios)
#   make demo     build the image and boot it in QEMU with Secure Boot on
#   make fuzz     run every libFuzzer target for FUZZ_SECONDS (clang build in build/fuzz)

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 300
# Targets fuzzed at once: half the machine's cores, at least one.
FUZZ_JOBS ?= $(shell n=$$(( $$(nproc) / 2 )); [ $$n -ge 1 ] || n=1; echo $$n)
FUZZ_BUILD = $(BUILD)/fuzz

.PHONY: all build check demo fuzz clean

all: build

build:
	@scripts/setup.sh build
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

check:
	@scripts/setup.sh test
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

demo:
	@scripts/setup.sh demo
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)
	tests/qemu/demo.sh $(BUILD)

# The seeds and fixed data come from the ordinary build; the fuzz targets are a clang
# build of their own. Crashes are left in $(FUZZ_BUILD)/NAME/crashes.
fuzz:
	@scripts/setup.sh fuzz
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target vorn_fuzz_seeds
	cmake -S . -B $(FUZZ_BUILD) -DVORN_FUZZ=ON -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DVORN_FUZZ_DATA_DIR=$(abspath $(BUILD))/tests/fuzz
	cmake --build $(FUZZ_BUILD) -j$(JOBS)
	tests/fuzz/run.sh $(FUZZ_BUILD) $(BUILD)/tests/fuzz/seeds $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD)
