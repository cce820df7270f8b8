#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Installs the Debian packages a task needs, idempotently: only what is missing, and
# apt-get is not run at all when everything is there.
#
# usage: scripts/setup.sh build|test|demo|fuzz
set -eu

build_pkgs="cmake make g++ gcc binutils git gnu-efi libssl-dev pkg-config openssl nlohmann-json3-dev"
test_pkgs="googletest libgtest-dev libgmock-dev libbenchmark-dev openssl sbsigntool osslsigncode
 qemu-system-x86 ovmf mtools dosfstools fdisk gdb swtpm swtpm-tools tpm2-tools python3 pesign man-db"
demo_pkgs="qemu-system-x86 ovmf mtools dosfstools sbsigntool openssl"
# The fuzz build: clang with its sanitizer and libFuzzer runtimes (the seeds come from
# the test build's images and signing fixtures).
fuzz_pkgs="clang libclang-rt-14-dev"

case "${1:-build}" in
build) want="$build_pkgs" ;;
test) want="$build_pkgs $test_pkgs" ;;
demo) want="$build_pkgs $demo_pkgs" ;;
fuzz) want="$build_pkgs $test_pkgs $fuzz_pkgs" ;;
*) echo "usage: $0 build|test|demo|fuzz" >&2; exit 2 ;;
esac

missing=""
for p in $want; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
		missing="$missing $p"
	fi
done
[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# No recommended packages: they would pull in unrelated boot components.
$sudo apt-get install -y -qq --no-install-recommends $missing
