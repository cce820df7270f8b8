# Front door of the build. Each target installs what it needs (scripts/setup.sh), then
# drives CMake in build/.
#
#   make          build build/vornx64.efi and the host tools
#   make check    build everything and run all tests (unit tests and QEMU scenarios)
#   make demo     build the image and boot it in QEMU with Secure Boot on

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all build check demo clean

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

clean:
	rm -rf $(BUILD)
