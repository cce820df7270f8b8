#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds OpenSSL's libcrypto for inside the UEFI image (the crypto library of
# signature verification), once per source and configuration, and prints the install
# prefix (include/, lib/libcrypto.a, vorn-build.txt).
#
# The source is either given (VORN_OPENSSL_SOURCE: an unpacked OpenSSL 3 source tree,
# or a tarball of one, as a packaged or offline build has it) or Debian's source
# package of exactly VORN_OPENSSL_VERSION, fetched with apt-get source. It is copied
# (or unpacked) into the cache, so that its own location never reaches the library.
#
# The build is cached in (CMake hands VORN_CACHE_DIR, kept in its cache)
#   ${VORN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn}/openssl-<version>-<hash>
# where <hash> covers this script (configuration), the compiler and flags it is
# handed, the image's C layer headers (efi/libc/include) and the contents of the
# source tree. A cached build is found without running apt or make. Everything but the
# prefix goes to standard error. vorn-build.txt names the source and, on its
# "ident: " line, the version the image records ("3.0.22, Debian source package
# openssl 3.0.22-1~deb12u2", or "3.0.22" for a tree without Debian's packaging).
#
# CMake runs it (cmake/OpenSSLImage.cmake) and hands it the image's toolchain
# (cmake/image-toolchain.cmake) and the build settings:
#   VORN_OPENSSL_CC       the C compiler
#   VORN_OPENSSL_CFLAGS   the compile flags: the image's library flags and the C
#                         environment of the image's C layer (no system headers)
#   VORN_OPENSSL_VERSION  the Debian source version to fetch when no source is given
#   VORN_OPENSSL_SOURCE   a source directory or tarball (empty: fetch)
#
# Never needs root and changes nothing outside the cache: fetching a source package
# needs a deb-src entry for it and dpkg-dev, which scripts/setup.sh sets up; without
# them the script stops and says so.
#
# usage: VORN_OPENSSL_CC=... VORN_OPENSSL_CFLAGS=... VORN_OPENSSL_VERSION=3.0.22-1~deb12u2 \
#          scripts/openssl-uefi.sh           (print the prefix, building if needed)
#        VORN_OPENSSL_SOURCE=openssl-3.0.22.tar.gz ...   (that source, no apt)
#        JOBS=4 ...                                  (at most 4 compiler processes)
set -euo pipefail
shopt -s inherit_errexit

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
libc_include="$repo/efi/libc/include"
cache=${VORN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn}

log() { echo "openssl-uefi: $*" >&2; }
die() { log "$*"; exit 1; }

cc=${VORN_OPENSSL_CC:?VORN_OPENSSL_CC: the compiler, handed by CMake}
cflags=${VORN_OPENSSL_CFLAGS:?VORN_OPENSSL_CFLAGS: the image flags, handed by CMake}

# ---- Configuration ------------------------------------------------------------------
# After the flags handed in, what only OpenSSL's sources need: the Linux macros are
# dropped so that no source picks a Linux-only path (rand_unix.c would include
# <sys/syscall.h>), and a call of an undeclared function (one the C layer lacks) is an
# error.
openssl_cflags=(-U__linux -U__linux__ -U__gnu_linux__ -Ulinux
    -Werror=implicit-function-declaration)

# VORN_OPENSSL_ASM=1 (the default) adds OpenSSL's x86_64 assembly (perlasm, ELF
# flavour): digests, big numbers and the CPU capability probe, which picks SHA-NI,
# AVX2 or SSSE3 code at run time and the C code on processors without them.
# VORN_OPENSSL_ASM=0 builds the C-only library.
asm=${VORN_OPENSSL_ASM:-1}
[[ $asm =~ ^[01]$ ]] || die "VORN_OPENSSL_ASM must be 0 or 1, not '$asm'"

# ---- Architecture ---------------------------------------------------------------------
# The image's architecture is the compiler's target. Per architecture: the name of our
# OpenSSL target, its assembly (perlasm) and, on AArch64, the capability probe.
#   x86_64   the assembly's own probe (CPUID) picks SHA-NI, AVX2 or SSSE3 code.
#   aarch64  the ARMv8 assembly (SHA-1 and SHA-2 instructions, NEON); OpenSSL's probe
#            (crypto/armcap.c: getauxval or SIGILL) has nothing to ask in firmware, so
#            the build compiles scripts/openssl-uefi-armcap.c in its place, which reads
#            the processor's ID registers.
machine=$($cc -dumpmachine)
armcap_source=""
case "${machine%%-*}" in
x86_64)
    openssl_target=vorn-UEFI-x86_64
    asm_arch=x86_64
    perlasm_scheme=elf
    ;;
aarch64)
    openssl_target=vorn-UEFI-aarch64
    asm_arch=aarch64
    perlasm_scheme=linux64
    [ "$asm" = 1 ] && armcap_source="$repo/scripts/openssl-uefi-armcap.c"
    ;;
*) die "no OpenSSL target for the compiler's machine '$machine'" ;;
esac
# Swaps the capability probe's source in the configured build's Makefile (run in the
# build directory after Configure).
swap_armcap_source() {
    local stock=$1
    [ -n "$armcap_source" ] || return 0
    grep -qF "$stock" Makefile || die "the configured build compiles no $stock"
    sed -i "s#$stock#$armcap_source#g" Makefile
}
# ---- End of architecture ----------------------------------------------------------------

# A target of our own: OpenSSL's "UEFI" sets no bn_ops, so a 64-bit build
# would have no BN_ULONG.
target_conf() {
    local asm_lines=""
    if [ "$asm" = 1 ]; then
        asm_lines="        asm_arch     => \"$asm_arch\",
        perlasm_scheme => \"$perlasm_scheme\","
    fi
    cat <<EOF
my %targets = (
    "$openssl_target" => {
        inherit_from => [ "UEFI" ],
        CC           => "$cc",
        CFLAGS       => "",
        bn_ops       => "SIXTY_FOUR_BIT_LONG",
        multilib     => "64",
$asm_lines
    },
);
EOF
}

# What signature verification needs (PKCS#7 and X.509 decoding and verification with RSA, the
# MD5/SHA-1/SHA-2 digests, memory BIOs, error strings, X509v3/EKU, OBJ) stays;
# no-autoalginit: the library does not register every cipher and digest by name on
# first use, which would link every legacy cipher (AES with its assembly, ...) into the
# image; the image registers the digests itself (crypto/authenticode.cpp) and no
# verification looks a cipher up. The algorithms behind the names come from the
# image's own provider (efi/openssl_provider.cpp).
# The deprecated functions stay built (no no-deprecated), so a file that defines
# OPENSSL_API_COMPAT as 10002 sees and links the 1.0.2 API family. --api is left
# at its default (3.0): it caps what a consumer may ask for, and --api=1.0.2
# would make every file that wants a later level fail to compile.
configure_options=(
    --with-rand-seed=none
    no-shared no-threads no-sock no-dgram no-stdio no-posix-io
    no-engine no-dynamic-engine no-module no-dso no-ui-console
    no-autoload-config no-async no-secure-memory no-atexit no-tests
    no-legacy no-fips no-ktls no-zlib no-uplink no-rdrand
    no-padlockeng no-afalgeng no-devcryptoeng no-capieng no-loadereng
    no-ssl no-tls no-dtls no-ssl-trace no-psk no-srp no-srtp no-nextprotoneg
    no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac no-cms
    no-cmp no-comp no-ct no-des no-dh no-dsa no-ec no-gost no-idea no-md4
    no-mdc2 no-ocb no-ocsp no-poly1305 no-rc2 no-rc4 no-rc5 no-rmd160
    no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-ts
    no-whirlpool no-rfc3779 no-multiblock
    no-autoalginit
)
[ "$asm" = 1 ] || configure_options+=(no-asm)

config_hash() {
    {
        cat "${BASH_SOURCE[0]}"
        [ -z "$armcap_source" ] || cat "$armcap_source"
        (cd "$libc_include" && find . -type f -name '*.h' | LC_ALL=C sort | xargs cat)
        echo "$cc"
        $cc -dumpmachine
        $cc -dumpfullversion
        # The checkout's path is in the flags (the C library layer's headers) but not in
        # what is built: every checkout of the same sources shares one cache entry.
        echo "${cflags//"$repo"/@repo@}"
        echo "source tree $tree_hash"
        echo "asm=$asm"
    } | sha256sum | cut -c1-16
}

# ---- Source ---------------------------------------------------------------------------
# Every source lives in the cache as src/<key>/openssl-<upstream>/, its key the Debian
# version for a fetched package, "tree-<hash>" for a given directory and "tar-<hash>"
# for a given tarball. src/<key>/.unpacked holds the hash of the tree's contents once
# it is complete; the build's cache entry is keyed by that hash, so one source reached
# two ways builds once.
mkdir -p "$cache/src"

tree_contents_hash() {
    (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) | sha256sum | cut -c1-64
}

# The hash of a complete source under key $1, or nothing.
unpacked_hash() {
    local marker="$cache/src/$1/.unpacked" tree
    [ -f "$marker" ] || return 0
    if [ ! -s "$marker" ]; then
        # Caches of earlier builds kept an empty marker: hash the tree once now.
        tree=$(find "$cache/src/$1" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
        [ -n "$tree" ] || return 0
        tree_contents_hash "$tree" >"$marker"
    fi
    cat "$marker"
}

# The upstream version of a source tree, from its VERSION.dat.
tree_upstream_version() {
    local dat="$1/VERSION.dat" major minor patch pre
    [ -f "$1/Configure" ] && [ -f "$dat" ] ||
        die "$2 is not an OpenSSL 3 source tree (no Configure and VERSION.dat at its top)"
    major=$(sed -n 's/^MAJOR=\([0-9][0-9]*\)$/\1/p' "$dat")
    minor=$(sed -n 's/^MINOR=\([0-9][0-9]*\)$/\1/p' "$dat")
    patch=$(sed -n 's/^PATCH=\([0-9][0-9]*\)$/\1/p' "$dat")
    pre=$(sed -n 's/^PRE_RELEASE_TAG=\([-A-Za-z0-9.]*\)$/\1/p' "$dat")
    [ -n "$major" ] && [ -n "$minor" ] && [ -n "$patch" ] || die "$2: VERSION.dat names no version"
    [ "$major" = 3 ] || die "$2 is OpenSSL $major.$minor.$patch; the image is built with OpenSSL 3"
    echo "$major.$minor.$patch${pre:+-$pre}"
}

# The Debian source version of a tree with Debian's packaging, or nothing.
tree_debian_version() {
    [ -f "$1/debian/changelog" ] || return 0
    sed -n '1s/^openssl (\([^) ]*\)) .*/\1/p' "$1/debian/changelog"
}

# Copies (directory) or unpacks (tarball) a given source into the cache under $2 and
# marks it complete.
import_given_source() {
    local given=$1 key=$2 dir="$cache/src/$2" tmp top upstream
    tmp="$dir.tmp"
    rm -rf "$tmp" "$dir"
    mkdir -p "$tmp/in"
    if [ -d "$given" ]; then
        cp -a "$given/." "$tmp/in/" || die "copying $given into the cache failed"
        top="$tmp/in"
    else
        tar -xf "$given" -C "$tmp/in" 2>"$tmp/tar.log" ||
            die "VORN_OPENSSL_SOURCE: $given is neither a directory nor a tarball tar can read ($(head -n 1 "$tmp/tar.log"))"
        top=$(find "$tmp/in" -mindepth 1 -maxdepth 2 -type f -name Configure -printf '%h\n' | LC_ALL=C sort | head -n 1)
        [ -n "$top" ] || die "VORN_OPENSSL_SOURCE: $given holds no OpenSSL source tree (no Configure in it or its top directory)"
    fi
    upstream=$(tree_upstream_version "$top" "VORN_OPENSSL_SOURCE $given")
    mkdir -p "$dir"
    mv "$top" "$dir/openssl-$upstream"
    rm -rf "$tmp"
    tree_contents_hash "$dir/openssl-$upstream" >"$dir/.unpacked"
}

source_versions() {
    apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -rV -u
}

# Fetches Debian's source package of exactly version $1 into the cache.
fetch_source() {
    local v=$1 dir="$cache/src/$1" tree
    # A build changes nothing on the system: the source entry and dpkg-dev are set up
    # by scripts/setup.sh (make setup, make check, make demo).
    if ! source_versions | grep -qFx -- "$v"; then
        die "Debian's source package openssl $v is not available from apt (it has: $(source_versions | tr '\n' ' '))." \
            "Run 'make setup' (scripts/setup.sh build adds a source entry derived from the machine's Debian sources;" \
            "needs root), set VORN_OPENSSL_VERSION to one of those, or give the source with VORN_OPENSSL_SOURCE" \
            "(a directory or tarball)."
    fi
    command -v dpkg-source >/dev/null ||
        die "apt-get source needs dpkg-source: install dpkg-dev ('make setup'), or give VORN_OPENSSL_SOURCE"
    rm -rf "$dir"
    mkdir -p "$dir"
    log "apt-get source openssl=$v"
    if ! (cd "$dir" && apt-get source -q "openssl=$v" >"$dir/apt.log" 2>&1); then
        log "  $(grep -m1 '^E:' "$dir/apt.log" || echo 'apt-get source failed')"
        rm -rf "$dir"
        die "Debian's source package openssl $v could not be fetched; give the source with VORN_OPENSSL_SOURCE"
    fi
    tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
    [ -n "$tree" ] || die "apt-get source openssl=$v left no openssl-* directory in $dir"
    [ "$(tree_debian_version "$tree")" = "$v" ] ||
        die "apt-get source openssl=$v unpacked version '$(tree_debian_version "$tree")'"
    tree_contents_hash "$tree" >"$dir/.unpacked"
}

# One source preparer at a time (two CMake configures may start together); whoever
# waited finds the other's result.
exec 9>"$cache/.lock"
flock 9

given=${VORN_OPENSSL_SOURCE:-}
if [ -n "$given" ]; then
    [ -e "$given" ] || die "VORN_OPENSSL_SOURCE: no such file or directory: $given"
    given=$(realpath "$given")
    if [ -d "$given" ]; then
        tree_upstream_version "$given" "VORN_OPENSSL_SOURCE $given" >/dev/null
        key="tree-$(tree_contents_hash "$given" | cut -c1-16)"
    else
        key="tar-$(sha256sum "$given" | cut -c1-16)"
    fi
    [ -n "$(unpacked_hash "$key")" ] || import_given_source "$given" "$key"
else
    key=${VORN_OPENSSL_VERSION:?VORN_OPENSSL_VERSION: the Debian source version to fetch, handed by CMake}
    [[ $key =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || die "VORN_OPENSSL_VERSION is not a Debian version: '$key'"
    [ -n "$(unpacked_hash "$key")" ] || fetch_source "$key"
fi
tree_hash=$(unpacked_hash "$key")
src=$(find "$cache/src/$key" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
[ -n "$src" ] || die "no unpacked source under $cache/src/$key"
upstream=$(tree_upstream_version "$src" "$src")
[ "${src##*/openssl-}" = "$upstream" ] || die "$src holds OpenSSL $upstream"
debian_version=$(tree_debian_version "$src")
ident="$upstream${debian_version:+, Debian source package openssl $debian_version}"
[[ $ident =~ ^[-A-Za-z0-9.,+~\ ]+$ ]] || die "unexpected characters in the source's version: '$ident'"

# ---- Cache lookup -------------------------------------------------------------------
hash=$(config_hash)
find_cached() {
    local dir found=""
    for dir in "$cache"/openssl-*-"$hash"; do
        [ -f "$dir/vorn-build.txt" ] && found="$dir"
    done
    [ -n "$found" ] && echo "$found"
}
if prefix=$(find_cached); then
    echo "$prefix"
    exit 0
fi

# ---- Build ----------------------------------------------------------------------------
prefix="$cache/openssl-$upstream-$hash"
build="$cache/build-$upstream-$hash"
logfile="$cache/openssl-$upstream-$hash.log"
rm -rf "$build" "$prefix.tmp"
mkdir -p "$build" "$prefix.tmp/lib" "$prefix.tmp/include/openssl"
target_conf >"$build/vorn-uefi.conf"

# Error-queue locations read "crypto/asn1/asn1_lib.c", not the cache path. The
# build names sources relative to its directory, a sibling of src/.
# The C layer's headers are named relative to the work tree, whose path differs between
# clones.
prefix_map=("-fmacro-prefix-map=../src/$key/openssl-$upstream/=" "-fmacro-prefix-map=$src/="
    "-fmacro-prefix-map=$repo/=")

# The install directories are compiled into libcrypto as texts (OPENSSLDIR,
# ENGINESDIR, MODULESDIR). Nothing inside the image opens them, but a path that names
# the cache would make the image differ with the user's home or cache directory; they
# are fixed paths that name no build directory instead.
configure_line=("$src/Configure" "--config=$build/vorn-uefi.conf" "$openssl_target"
    --prefix=/usr/lib/vorn-openssl --openssldir=/usr/lib/vorn-openssl/ssl --libdir=lib
    "${configure_options[@]}"
    "CFLAGS=$cflags ${openssl_cflags[*]} ${prefix_map[*]}")

# OpenSSL writes its build date into the library (OpenSSL_version's "built on"),
# from SOURCE_DATE_EPOCH when set. The cached library is shared by every build that
# finds it, so its date is fixed rather than the time of whichever build came first.
export SOURCE_DATE_EPOCH=0
# JOBS (as make's JOBS) sets the build's parallelism, else a package build's
# DEB_BUILD_OPTIONS parallel=N; all cores otherwise.
deb_parallel=$(tr ' ' '\n' <<<"${DEB_BUILD_OPTIONS:-}" | sed -n 's/^parallel=//p' | tail -n 1)
jobs=${JOBS:-${deb_parallel:-$(nproc)}}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || die "JOBS (or DEB_BUILD_OPTIONS parallel=) must be a positive number, not '$jobs'"
start=$(date +%s)
log "building OpenSSL $ident in $build, log: $logfile"
if ! (cd "$build" \
        && printf '%q ' "${configure_line[@]}" && echo \
        && "${configure_line[@]}" \
        && swap_armcap_source "../src/$key/openssl-$upstream/crypto/armcap.c" \
        && make -j"$jobs" build_generated \
        && make -j"$jobs" libcrypto.a) >"$logfile" 2>&1; then
    tail -n 40 "$logfile" >&2
    die "OpenSSL build failed; full log: $logfile"
fi

cp "$build/libcrypto.a" "$prefix.tmp/lib/"
# Public headers: the source's, then the ones generated for this configuration.
cp "$src"/include/openssl/*.h "$prefix.tmp/include/openssl/"
cp "$build"/include/openssl/*.h "$prefix.tmp/include/openssl/"
{
    echo "OpenSSL $ident"
    echo "ident: $ident"
    echo "source: ${given:-Debian source package openssl $key}"
    echo "source tree: $tree_hash"
    echo "config hash $hash"
    echo "assembly: $asm"
    echo "configure: $(printf '%q ' "${configure_line[@]}")"
    echo "build seconds: $(($(date +%s) - start))"
} >"$prefix.tmp/vorn-build.txt"
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
rm -rf "$build"
log "built in $(($(date +%s) - start)) s: $prefix"
echo "$prefix"
