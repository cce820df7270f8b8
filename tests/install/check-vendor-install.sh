#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# A distributor's build, staged with make install: its own version and SBAT line, its
# vendor certificate (DER) and deny list, and a given OpenSSL source instead of a
# fetched one. The staged files pass the install check (files, licence and notices,
# manual pages naming the distributor's version); the installed image carries the
# distributor's .sbat line after vorn's, the vendor certificate and deny list byte for
# byte in .vendor_cert, and names the OpenSSL it was built from, which vorn-tool header
# and both tools' --version report; the installed OpenSSL licence is the given source's.
# The expected OpenSSL version is read from the source tree here, not from the build.
#
# usage: check-vendor-install.sh SOURCE_DIR OPENSSL_SOURCE WORK_DIR
#   OPENSSL_SOURCE  an OpenSSL source tree (the main build's)
# JOBS (default: all cores) sets the build's parallelism.
set -euo pipefail
src=$1
openssl_src=$2
work=$3
jobs=${JOBS:-$(nproc)}
fail() { echo "check-vendor-install: $*" >&2; exit 1; }
[ -f "$openssl_src/VERSION.dat" ] || fail "$openssl_src is not an OpenSSL source tree"

rm -rf "$work"
mkdir -p "$work/in"
version=4.2-1example
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/in/key.pem" -out "$work/in/cert.pem" -days 1 \
	-subj "/CN=Example Distribution Secure Boot CA/" >/dev/null 2>&1
openssl x509 -in "$work/in/cert.pem" -outform DER -out "$work/in/vendor.der"
# The deny list: the digest of a revoked second stage, as a SHA-256 signature list.
printf 'a revoked second stage' | openssl dgst -sha256 -binary >"$work/in/revoked.sha256"
sbsiglist --owner 605dab50-e046-4300-abb6-3dd810dd8b23 --type sha256 --output "$work/in/vendor-dbx.esl" \
	"$work/in/revoked.sha256"
printf 'vorn.example,1,Example Distribution,vorn,%s,https://distribution.example/vorn\n' "$version" \
	>"$work/in/sbat.csv"

# The given source, as a tarball (an offline build has no package archive to fetch from).
# Made the same each run, so that the OpenSSL cache keeps one copy of it.
tar -C "$(dirname "$openssl_src")" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - \
	"$(basename "$openssl_src")" | gzip -n >"$work/in/openssl.tar.gz"

build="$work/build"
cmake -S "$src" -B "$build" -DVORN_TESTS=OFF -DVORN_SANITIZE=OFF -DVORN_VERSION="$version" \
	-DVORN_SBAT_VENDOR_CSV="$work/in/sbat.csv" -DVORN_VENDOR_CERT="$work/in/vendor.der" \
	-DVORN_VENDOR_DBX="$work/in/vendor-dbx.esl" -DVORN_OPENSSL_SOURCE="$work/in/openssl.tar.gz" -DVORN_AA64=OFF \
	>"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; fail "configure failed"; }
cmake --build "$build" -j"$jobs" --target vornx64 vornx64-sbat-check kwx64 vorn-tool vorn-varstore vorn-completions >>"$work/build.log" 2>&1 ||
	{ tail -n 30 "$work/build.log" >&2; fail "build failed"; }

# The configure took its OpenSSL from the tarball: it is unpacked in the cache under
# the tarball's digest.
cache=$(sed -n 's/^VORN_CACHE_DIR:PATH=//p' "$build/CMakeCache.txt")
[ -s "$cache/src/tar-$(sha256sum "$work/in/openssl.tar.gz" | cut -c1-16)/.unpacked" ] ||
	fail "the configure did not take the given OpenSSL tarball"

stage="$work/stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
	{ cat "$work/install.log" >&2; fail "cmake --install failed"; }
# Files, licence, notices and manual pages, as for every install.
sh "$(dirname "$0")/check-install.sh" "$build" /usr/lib/debug "$version" OFF >/dev/null ||
	fail "the vendor build's install check failed"
image="$stage/usr/lib/vorn/vornx64.efi"
[ -s "$image" ] || fail "no image installed"

section() { objcopy -O binary -j "$1" "$image" "$work/$1.bin" 2>/dev/null || fail "no $1 section"; }
section .sbat
tail -n 1 "$work/.sbat.bin" | tr -d '\0' | cmp -s - "$work/in/sbat.csv" ||
	fail "the distributor's SBAT line is not the last line of .sbat: $(tr -d '\0' <"$work/.sbat.bin")"
grep -aq "^vorn,[0-9]*,UEFI vorn,vorn,$version," "$work/.sbat.bin" || fail "vorn's .sbat line does not name $version"
# The build read the image's .sbat back with the loader's own parser.
tail -n 1 "$build/vornx64.efi.sbat.csv" | cmp -s - "$work/in/sbat.csv" ||
	fail "the loader's parser did not read the distributor's line back: $(cat "$build/vornx64.efi.sbat.csv")"
section .vendor_cert
cat "$work/in/vendor.der" "$work/in/vendor-dbx.esl" >"$work/vendor-data"
tail -c +17 "$work/.vendor_cert.bin" | head -c "$(wc -c <"$work/vendor-data")" | cmp -s - "$work/vendor-data" ||
	fail ".vendor_cert does not carry the vendor certificate and deny list"

# The OpenSSL version the source says it is.
dat="$openssl_src/VERSION.dat"
field() { sed -n "s/^$1=//p" "$dat"; }
want="$(field MAJOR).$(field MINOR).$(field PATCH)"
debian=$(sed -n '1s/^openssl (\([^) ]*\)) .*/\1/p' "$openssl_src/debian/changelog" 2>/dev/null || true)
[ -z "$debian" ] || want="$want, Debian source package openssl $debian"
"$stage/usr/bin/vorn-tool" header "$image" | grep -xF "  \$OpenSSL: $want \$" >/dev/null ||
	fail "vorn-tool header does not report OpenSSL $want: $("$stage/usr/bin/vorn-tool" header "$image" | tail -n 6)"
for tool in vorn-tool vorn-varstore; do
	"$stage/usr/bin/$tool" --version | grep -xF "OpenSSL in vornx64.efi: $want" >/dev/null ||
		fail "$tool --version does not name OpenSSL $want: $("$stage/usr/bin/$tool" --version)"
done
strings -a "$image" | grep -xF "\$OpenSSL: $want \$" >/dev/null || fail "strings does not find the OpenSSL version in the image"
# Its notices say the OpenSSL came from the given tarball, not from Debian's package.
grep -q "built from the given source openssl.tar.gz" "$stage/usr/share/doc/vorn/NOTICES" ||
	fail "NOTICES does not name the given OpenSSL source: $(cat "$stage/usr/share/doc/vorn/NOTICES")"
cmp -s "$stage/usr/share/doc/vorn/openssl-LICENSE.txt" "$openssl_src/LICENSE.txt" ||
	fail "the installed OpenSSL licence is not the given source's"
echo "check-vendor-install: version $version, own SBAT line, vendor certificate and deny list, OpenSSL $want from a given tarball"
rm -rf "$work"
