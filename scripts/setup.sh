#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Installs the Debian packages a task needs, idempotently: only what is missing, and
# apt-get is not run at all when everything is there. Also adds what the build fetches
# from apt without root: the arm64 architecture (gnu-efi:arm64, downloaded for the
# AArch64 image) and a deb-src entry for the pinned OpenSSL source package, derived
# from the machine's own Debian sources. Only the targets that ask for it run this
# (make setup, check, demo, fuzz, bench, faults, sweep, package); a build never does.
#
# usage: scripts/setup.sh build|test|demo|fuzz|package
set -eu

# The packages of each target are listed in scripts/packages.txt (with the programs
# each supplies). The AArch64 image (vornaa64.efi) is cross-built: Debian's cross
# compiler, and gnu-efi for arm64, which scripts/gnu-efi-arch.sh downloads and unpacks
# (it is not installable beside the x86-64 gnu-efi), so apt must know the arm64
# architecture (below).
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-build}" in
build) targets="build" ;;
test) targets="build test" ;;
demo) targets="build demo" ;;
fuzz) targets="build test fuzz" ;;
package) targets="build package" ;;
*) echo "usage: $0 build|test|demo|fuzz|package" >&2; exit 2 ;;
esac
want=$(awk -v targets="$targets" '
	/^[[:space:]]*(#|$)/ { next }
	{ n = split($2, t, ","); for (i = 1; i <= n; i++) if ((" " targets " ") ~ (" " t[i] " ")) { print $1; next } }
' "$here/packages.txt")

missing=""
for p in $want; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
		missing="$missing $p"
	fi
done
# apt must offer gnu-efi:arm64 for scripts/gnu-efi-arch.sh to download.
arm64_known=1
if ! dpkg --print-foreign-architectures | grep -qx arm64 ||
	! apt-cache policy gnu-efi:arm64 2>/dev/null | grep -q 'Candidate: [0-9]'; then
	arm64_known=0
fi
# apt must offer the pinned OpenSSL source unless the cache holds it already
# (scripts/openssl-uefi.sh fetches it with apt-get source).
openssl_version=$(sed -n 's/^set(VORN_OPENSSL_PINNED_VERSION "\([^"]*\)")$/\1/p' "$here/../cmake/OpenSSLImage.cmake")
cache=${VORN_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/vorn}
source_known=1
if [ ! -f "$cache/src/$openssl_version/.unpacked" ] &&
	! apt-cache showsrc openssl 2>/dev/null | grep -qFx "Version: $openssl_version"; then
	source_known=0
fi
[ -z "$missing" ] && [ "$arm64_known" = 1 ] && [ "$source_known" = 1 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
	echo "Adding the arm64 architecture to dpkg (for gnu-efi:arm64)"
	$sudo dpkg --add-architecture arm64
fi
# A deb-src entry made from the machine's own Debian entry: the same URIs, suites,
# components and keyring, taken at run time (no host name is kept here).
if [ "$source_known" = 0 ]; then
	deb822=/etc/apt/sources.list.d/debian.sources
	if [ -f "$deb822" ]; then
		target=/etc/apt/sources.list.d/vorn-deb-src.sources
		new=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
		           /(^|\n)Types:[^\n]*deb/ {
		               gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
		           }' "$deb822")
	elif [ -f /etc/apt/sources.list ]; then
		target=/etc/apt/sources.list.d/vorn-deb-src.list
		new=$(sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list)
	else
		target="" new=""
	fi
	if [ -z "$new" ]; then
		echo "No Debian 'deb' entry to derive a deb-src entry from: give the OpenSSL source with" \
			"-DVORN_OPENSSL_SOURCE=DIR-OR-TARBALL" >&2
	elif [ "$(cat "$target" 2>/dev/null)" != "$new" ]; then
		echo "Adding $target (for apt-get source openssl=$openssl_version)"
		printf '%s\n' "$new" | $sudo tee "$target" >/dev/null
	fi
fi
$sudo apt-get update -qq
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
# No recommended packages: they would pull in unrelated boot components.
$sudo apt-get install -y -qq --no-install-recommends $missing
