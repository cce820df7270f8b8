#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The OpenSSL source settings are checked before anything is built: a given source
# (VORN_OPENSSL_SOURCE) must exist and be an OpenSSL 3 source tree or a tarball of one,
# and VORN_OPENSSL_VERSION must be a Debian version; each refusal names the setting
# and the file.
# usage: openssl-source-inputs.sh SOURCE_DIR
set -eu
src=$1
. "$(dirname "$0")/configure-checks.sh"

mkdir -p "$work/not-openssl" "$work/old/openssl-1.1.1"
echo 'not a tarball' >"$work/junk.tar.gz"
tar -C "$work" -czf "$work/no-configure.tar.gz" not-openssl
touch "$work/old/openssl-1.1.1/Configure"
printf 'MAJOR=1\nMINOR=1\nPATCH=1\n' >"$work/old/openssl-1.1.1/VERSION.dat"

refused "a missing source" "VORN_OPENSSL_SOURCE: no such file or directory: $work/missing" \
	-DVORN_OPENSSL_SOURCE="$work/missing"
refused "a directory without OpenSSL" "VORN_OPENSSL_SOURCE $work/not-openssl is not an OpenSSL 3 source tree" \
	-DVORN_OPENSSL_SOURCE="$work/not-openssl"
refused "an OpenSSL 1.1 tree" "is OpenSSL 1.1.1; the image is built with OpenSSL 3" \
	-DVORN_OPENSSL_SOURCE="$work/old/openssl-1.1.1"
refused "a file tar cannot read" "VORN_OPENSSL_SOURCE: $work/junk.tar.gz is neither a directory nor a tarball" \
	-DVORN_OPENSSL_SOURCE="$work/junk.tar.gz"
refused "a tarball without OpenSSL" "VORN_OPENSSL_SOURCE: $work/no-configure.tar.gz holds no OpenSSL source tree" \
	-DVORN_OPENSSL_SOURCE="$work/no-configure.tar.gz"
refused "a version that is no Debian version" "VORN_OPENSSL_VERSION is not a Debian version: '3.0; true'" \
	"-DVORN_OPENSSL_VERSION=3.0; true"
echo "OpenSSL source inputs: passed"
