#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The test vendor CA built into vornx64-vendor.efi (vornaa64-vendor.efi) and a
# code-signing key under it, made with the openssl command line.
# usage: make-vendor-ca.sh DIR
set -eu
d=$1
cat >"$d/ext.cnf" <<'CNF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, digitalSignature
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
CNF
openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=vorn test vendor CA" \
	-extensions ca -config "$d/ext.cnf" -keyout "$d/vendor-ca.key" -out "$d/vendor-ca.pem" 2>/dev/null
openssl x509 -in "$d/vendor-ca.pem" -outform DER -out "$d/vendor-ca.der"
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=vorn test vendor signer" \
	-keyout "$d/vendor-signer.key" -out "$d/vendor-signer.csr" 2>/dev/null
openssl x509 -req -in "$d/vendor-signer.csr" -CA "$d/vendor-ca.pem" -CAkey "$d/vendor-ca.key" \
	-set_serial 2 -days 3650 -sha256 -extfile "$d/ext.cnf" -extensions signer \
	-out "$d/vendor-signer.pem" 2>/dev/null
