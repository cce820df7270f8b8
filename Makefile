# SPDX-License-Identifier: BSD-2-Clause
# Front door of the build. Each target installs what it needs (scripts/setup.sh), then
# drives CMake in build/.
#
#   make          build build/vornx64.efi (and build/vornaa64.efi where the AArch64 cross
#                 compiler is installed) and the host tools (and the tests when
#                 GoogleTest is installed)
#   make check    build everything and run all tests (unit tests and QEMU scenarios) but
#                 the sweeps labelled "sweep" (ctest --test-dir build -L sweep)
#   make demo     build the image and what the demo boots, and boot it in QEMU with
#                 Secure Boot on (ARCH=aa64: vornaa64.efi on AAVMF, QEMU's virt machine)
#   make install  install the images (vornx64.efi, and vornaa64.efi when the AArch64
#                 build is on), their debug symbols, the host tools and their
#                 manual pages under PREFIX (default /usr/local), staged in DESTDIR
#   make fuzz     run every libFuzzer target for FUZZ_SECONDS (clang build in build/fuzz)
#   make bench    print the image's size, the digest figures on this machine (the image's
#                 libcrypto, assembly and C-only, and the host's; BENCH_ROUNDS rounds), the
#                 peak memory of a start of a 16 MiB second stage (firmware stand-in), and
#                 the QEMU timing of signed stages of 600 KiB, 2.5 MiB and 16 MiB started
#                 by OVMF and by vorn (TIMING_ROUNDS rounds): what vorn adds, and slopes
#   make bench BASE=<commit or image file>
#                 instead: one interleaved run of the firmware, the BASE image and
#                 today's starting the same three stages, per machine (OVMF, and AAVMF
#                 where the AArch64 build is on; BASE_AA64 names its image when BASE is
#                 a file), in guest instructions under QEMU's -icount (deterministic)
#                 and in wall-clock and processor time (TIMING_ROUNDS rounds, with their
#                 spread): what each adds, the slopes, and today against BASE
#   make faults   the power-cut sweep: a traced boot of each update of the trust state
#                 (SbatLevel, the SkuSiPolicy pair), then a second boot of the store a
#                 power cut at each of its writes leaves (FAULT_CUTS of them spread over
#                 it when it makes more), FAULT_JOBS at once
#   make sweep    the prediction sweep: vorn-tool predict checked against the TPM after
#                 each of six changes of a machine, one boot per change
#   make format   reformat the tracked C++ sources in place with .clang-format
#                 (CLANG_FORMAT, default clang-format-14)
#
# JOBS (default: all cores) bounds every parallel step, the OpenSSL build included.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 300
# Targets fuzzed at once: half the machine's cores, at least one.
FUZZ_JOBS ?= $(shell n=$$(( $$(nproc) / 2 )); [ $$n -ge 1 ] || n=1; echo $$n)
FUZZ_BUILD = $(BUILD)/fuzz
BENCH_ROUNDS ?= 15
TIMING_ROUNDS ?= 5
FAULT_CUTS ?= 150
FAULT_JOBS ?= $(shell n=$$(( $$(nproc) / 2 )); [ $$n -ge 1 ] || n=1; [ $$n -le 4 ] || n=4; echo $$n)
PREFIX ?= /usr/local
CLANG_FORMAT ?= clang-format-14
DESTDIR ?=
# The demo's architecture: x64 or aa64.
ARCH ?= x64

# The OpenSSL build (run by CMake's configure step) and the reproducibility test read it.
export JOBS

# What tests/qemu/demo.sh boots: the image, the variable-store tool, and the chain of
# test images (second stage, a signed and an unsigned payload).
DEMO_TARGETS = vornx64 vorn-varstore test-efi-stage2 test-efi-payload test-efi-payload-digest
# The AArch64 build makes its image and test images together.
DEMO_TARGETS_aa64 = vornaa64 vorn-varstore
DEMO_TARGETS_x64 = $(DEMO_TARGETS)

.PHONY: all build check demo install fuzz bench faults sweep format clean

all: build

build:
	@scripts/setup.sh build
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

check:
	@scripts/setup.sh test
	cmake -S . -B $(BUILD) -DVORN_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -LE sweep

demo:
	@scripts/setup.sh demo
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS_$(ARCH))
	ARCH=$(ARCH) tests/qemu/demo.sh $(BUILD)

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

# Every write of each update when it makes no more than FAULT_CUTS, otherwise every
# state mark of it (just before and after it) and FAULT_CUTS more points spread over it.
faults:
	@scripts/setup.sh test
	cmake -S . -B $(BUILD) -DVORN_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)
	for s in power-cuts-while-a-revocation-add-on-raises-sbat-level \
		power-cuts-while-an-add-on-replaces-the-sku-si-policy-pair; do \
		VORN_POWER_CUTS=$(FAULT_CUTS) VORN_POWER_CUT_JOBS=$(FAULT_JOBS) VORN_POWER_KILLS=3 \
			python3 tests/qemu/scenarios.py --build $(BUILD) $$s || exit 1; done

sweep:
	@scripts/setup.sh test
	cmake -S . -B $(BUILD) -DVORN_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -L sweep

# No sanitizers in the figures: the digest benchmarks are built without them.
BASE ?=
BASE_AA64 ?= $(BASE)
ICOUNT_ROUNDS ?= 3
# icount boots at once: their figures do not depend on the host's load.
ICOUNT_JOBS ?= 3
bench:
	@scripts/setup.sh test
ifneq ($(BASE),)
	cmake -S . -B $(BUILD) -DVORN_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target vorn_images vorn-varstore test-efi-large \
		test-efi-large-600k test-efi-large-2m5
	base=$$(scripts/bench-base.sh $(BUILD) '$(BASE)' x64) && \
		python3 tests/qemu/bench_compare.py --build $(BUILD) --arch x64 --base "$$base" \
		--rounds $(TIMING_ROUNDS) --icount-rounds $(ICOUNT_ROUNDS) --icount-jobs $(ICOUNT_JOBS)
	if [ -f $(BUILD)/vornaa64.efi ]; then \
		cmake --build $(BUILD)/aa64 -j$(JOBS) --target test-efi-large test-efi-large-600k \
			test-efi-large-2m5 && \
		base=$$(scripts/bench-base.sh $(BUILD) '$(BASE_AA64)' aa64) && \
		python3 tests/qemu/bench_compare.py --build $(BUILD) --arch aa64 --base "$$base" \
			--rounds $(TIMING_ROUNDS) --icount-rounds $(ICOUNT_ROUNDS) --icount-jobs $(ICOUNT_JOBS); fi
else
	cmake -S . -B $(BUILD) -DVORN_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target vorn_digest_bench vorn_start_memory_bench vornx64 \
		vorn-varstore test-efi-large test-efi-large-600k test-efi-large-2m5
	@echo "vornx64.efi: $$(stat -c %s $(BUILD)/vornx64.efi) bytes"; objdump -h $(BUILD)/vornx64.efi | \
		awk '/^ *[0-9]+ / { print $$2, $$3 }' | \
		while read -r n s; do printf '  %-13s %8d bytes\n' $$n $$((0x$$s)); done
	for v in asm c host; do $(BUILD)/tests/bench/vorn_digest_bench_$$v $(BENCH_ROUNDS) || exit 1; done
	$(BUILD)/tests/bench/vorn_start_memory_bench --gtest_brief=1
	VORN_TIMING_ROUNDS=$(TIMING_ROUNDS) python3 tests/qemu/scenarios.py --build $(BUILD) \
		timing-added-cost-of-vorn-over-the-firmware-for-three-stage-sizes
endif

# Only what is installed is built: the images (with their debug files) and the two tools.
install:
	@scripts/setup.sh build
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target vorn_images vornx64-sbat-check vorn-tool vorn-varstore
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The tracked sources only: nothing generated, nothing of the build directories.
format:
	git ls-files -z '*.cpp' '*.h' | xargs -0 -n 20 -P $(JOBS) $(CLANG_FORMAT) -i

clean:
	rm -rf $(BUILD)
