#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Unpacks Debian's gnu-efi for another architecture (e.g. arm64, for vornaa64.efi) into
# a cache outside the work tree and prints the directory (usr/include/efi, usr/lib).
#
# gnu-efi is not co-installable across architectures: installing gnu-efi:arm64 would
# remove the x86-64 gnu-efi the ordinary build needs. So the package is fetched with
# `apt-get download` (the version of the installed gnu-efi, else apt's candidate) and
# unpacked with dpkg-deb, not installed. apt must know the architecture
# (scripts/setup.sh, run by `make setup`, adds it).
#
# The cache is ${VORN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn}/gnu-efi-<arch>-<version>;
# a cached tree is found without running apt. Everything but the directory goes to
# standard error.
#
# Given a package (VORN_AA64_GNU_EFI set to a gnu-efi_*_ARCH.deb, for an offline or
# packaged build), that file is unpacked instead, under a key of its digest; apt is not
# asked at all.
#
# usage: scripts/gnu-efi-arch.sh ARCH [PACKAGE.deb]
set -euo pipefail
shopt -s inherit_errexit

log() { echo "gnu-efi-arch: $*" >&2; }
die() { log "$*"; exit 1; }

arch=${1:?usage: $0 ARCH [PACKAGE.deb]}
given=${2:-}
[[ $arch =~ ^[a-z0-9]+$ ]] || die "not a Debian architecture: '$arch'"
cache=${VORN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn}

# Unpacks the package $1 into the cache as $2 (a complete tree is marked .unpacked).
unpack() {
    local deb=$1 root=$2 work
    [ "$(dpkg-deb -f "$deb" Package 2>/dev/null)" = gnu-efi ] || die "$deb is not a gnu-efi package"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || die "$deb is for $(dpkg-deb -f "$deb" Architecture), not $arch"
    work=$(mktemp -d "$cache/gnu-efi-$arch.XXXXXX")
    mkdir -p "$work/tree"
    dpkg-deb -x "$deb" "$work/tree"
    if [ ! -f "$work/tree/usr/include/efi/efi.h" ] || [ ! -f "$work/tree/usr/lib/libefi.a" ]; then
        rm -rf "$work"
        die "$deb holds no gnu-efi headers and libraries"
    fi
    touch "$work/tree/.unpacked"
    rm -rf "$root"
    mv "$work/tree" "$root"
    rm -rf "$work"
    log "unpacked $(basename "$deb") in $root"
}

if [ -n "$given" ]; then
    [ -f "$given" ] || die "VORN_AA64_GNU_EFI: no such package: $given"
    root="$cache/gnu-efi-$arch-deb-$(sha256sum "$given" | cut -c1-16)"
    if [ ! -f "$root/.unpacked" ]; then
        mkdir -p "$cache"
        exec 9>"$cache/.gnu-efi-lock"
        flock 9
        [ -f "$root/.unpacked" ] || unpack "$given" "$root"
    fi
    echo "$root"
    exit 0
fi

version=$(dpkg-query -W -f='${Version}' gnu-efi 2>/dev/null || true)
if [ -z "$version" ]; then
    version=$(apt-cache policy "gnu-efi:$arch" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    [ -n "$version" ] && [ "$version" != "(none)" ] ||
        die "apt knows no gnu-efi:$arch: run 'make setup' (adds the $arch architecture to dpkg; needs root), or give the package or its unpacked tree (VORN_AA64_GNU_EFI)"
fi
root="$cache/gnu-efi-$arch-$version"
if [ -f "$root/.unpacked" ]; then
    echo "$root"
    exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.gnu-efi-lock"
flock 9
if [ -f "$root/.unpacked" ]; then
    echo "$root"
    exit 0
fi
work=$(mktemp -d "$cache/gnu-efi-$arch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's download sandbox user must be able to write the file.
chmod 0777 "$work"
log "apt-get download gnu-efi:$arch=$version"
(cd "$work" && apt-get download -q "gnu-efi:$arch=$version" >&2) ||
    die "gnu-efi:$arch=$version could not be downloaded: run 'make setup', or give the package or its unpacked tree (VORN_AA64_GNU_EFI)"
deb=$(find "$work" -maxdepth 1 -name 'gnu-efi_*.deb' | head -n 1)
[ -n "$deb" ] || die "no gnu-efi package in $work"
unpack "$deb" "$root"
echo "$root"
