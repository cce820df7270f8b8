# SPDX-License-Identifier: BSD-2-Clause
# Front door of the build: each target drives CMake in build/. The targets that run tests
# or the demo (check, demo, fuzz, bench, faults, sweep) first install the Debian packages
# they need (scripts/setup.sh, with apt and sudo); `make`, `make install` and a plain
# CMake build never change the system, so a package build (no root, no network) runs
# them as they are. `make setup` installs what `make` needs.
#
#   make          build build/vornx64.efi (and build/vornaa64.efi where the AArch64 cross
#                 compiler is installed) and the host tools (and the tests when
#                 GoogleTest is installed)
#   make setup    install the Debian packages `make` and `make install` need (apt, sudo),
#                 add the arm64 architecture for the AArch64 image's gnu-efi and a source
#                 entry for the OpenSSL source the image is built from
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
#   make package  build the reference Debian packaging (dist/debian) with dpkg-buildpackage
#                 and check it with lintian (ctest label "package")
#   make dist     a release tarball of the committed tree, $(BUILD)/vorn-VERSION.tar.gz,
#                 with the revision in the file COMMIT (what a build of it records)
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
# The build's own make runs below this one: no "Entering directory" lines from it.
MAKEFLAGS += --no-print-directory
# After a test run: why each skipped test was skipped (ctest names them only).
CTEST_SKIPS = scripts/ctest-skips.sh $(BUILD)

# What tests/qemu/demo.sh boots: the image, the variable-store tool, and the chain of
# test images (second stage, a signed and an unsigned payload).
DEMO_TARGETS = vornx64 kwx64 vorn-varstore test-efi-stage2 test-efi-payload test-efi-payload-digest
# The AArch64 build makes its image and test images together.
DEMO_TARGETS_aa64 = vornaa64 vorn-varstore
DEMO_TARGETS_x64 = $(DEMO_TARGETS)
# A demo that configures a new build directory configures only what it boots: no tests
# (whose benchmarks build a second OpenSSL) and the other architecture's image only when
# it boots that one (the AArch64 build fetches gnu-efi for arm64). A directory configured
# before keeps its settings; make check turns both on.
DEMO_FRESH_x64 = -DVORN_TESTS=OFF -DVORN_AA64=OFF
DEMO_FRESH_aa64 = -DVORN_TESTS=OFF -DVORN_AA64=ON
DEMO_FRESH = $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(DEMO_FRESH_$(ARCH)))

.PHONY: all build setup check demo install dist package fuzz bench faults sweep format clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

setup:
	@scripts/setup.sh build

check:
	@scripts/setup.sh test
	cmake -S . -B $(BUILD) -DVORN_TESTS=ON -DVORN_AA64=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -LE 'sweep|package'; s=$$?; $(CTEST_SKIPS); exit $$s

# The build's lines go to a log, shown when it fails.
demo:
	@scripts/setup.sh demo
	@echo "=== demo: configuring and building in $(BUILD) (log: $(BUILD)/demo-build.log)"
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) $(DEMO_FRESH) $(CMAKE_ARGS) && \
		cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS_$(ARCH)); } >$(BUILD)/demo-build.log 2>&1 || \
		{ tail -n 40 $(BUILD)/demo-build.log; echo "=== demo: the build failed; see $(BUILD)/demo-build.log"; exit 1; }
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
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -L sweep; s=$$?; $(CTEST_SKIPS); exit $$s

package:
	@scripts/setup.sh package
	cmake -S . -B $(BUILD) -DVORN_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target vorn-tool vorn-varstore
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -L package; s=$$?; $(CTEST_SKIPS); exit $$s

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

# Only what is installed is built: the images (with their debug files), the two tools
# and their bash completions.
install:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target vorn_images vornx64-sbat-check vorn-tool vorn-varstore vorn-completions
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# HEAD's tree as git has it (uncommitted changes are not in it), under vorn-VERSION/,
# and its revision in COMMIT: a build of the unpacked tarball records that revision with
# no git at hand.
DIST_VERSION ?= $(shell sed -n 's/^set.VORN_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)
dist:
	@mkdir -p $(BUILD)/dist
	git rev-parse --verify HEAD >$(BUILD)/dist/COMMIT
	git archive --format=tar.gz --prefix=vorn-$(DIST_VERSION)/ --add-file=$(BUILD)/dist/COMMIT \
		-o $(BUILD)/vorn-$(DIST_VERSION).tar.gz HEAD
	@echo "$(BUILD)/vorn-$(DIST_VERSION).tar.gz: revision $$(cat $(BUILD)/dist/COMMIT)"

# The tracked sources only: nothing generated, nothing of the build directories.
format:
	git ls-files -z '*.cpp' '*.h' | xargs -0 -n 20 -P $(JOBS) $(CLANG_FORMAT) -i

clean:
	rm -rf $(BUILD)
