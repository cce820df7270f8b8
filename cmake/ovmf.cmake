# SPDX-License-Identifier: BSD-2-Clause
# The firmware the tests boot and sign for: the distribution's OVMF (code with and
# without Secure Boot, an empty variable store and one with the snakeoil keys enrolled)
# and the snakeoil key and certificate of that store. Cache variables: set one with -D
# to use another file. A file not found leaves its variable at ...-NOTFOUND, and the
# tests that need it skip.
#
# The QEMU harness reads them from tests/qemu/firmware.json in the build directory.
include_guard(GLOBAL)

find_file(VORN_OVMF_CODE OVMF_CODE_4M.fd PATH_SUFFIXES share/OVMF
          DOC "OVMF code, Secure Boot off")
find_file(VORN_OVMF_CODE_SECBOOT OVMF_CODE_4M.secboot.fd PATH_SUFFIXES share/OVMF
          DOC "OVMF code with Secure Boot (needs SMM)")
find_file(VORN_OVMF_VARS OVMF_VARS_4M.fd PATH_SUFFIXES share/OVMF
          DOC "OVMF variable store, no keys enrolled")
find_file(VORN_OVMF_VARS_SNAKEOIL OVMF_VARS_4M.snakeoil.fd PATH_SUFFIXES share/OVMF
          DOC "OVMF variable store with the snakeoil PK, KEK and db, Secure Boot on")
find_file(VORN_OVMF_SNAKEOIL_KEY PkKek-1-snakeoil.key PATH_SUFFIXES share/ovmf
          DOC "The snakeoil private key (PEM, password \"snakeoil\")")
find_file(VORN_OVMF_SNAKEOIL_CERT PkKek-1-snakeoil.pem PATH_SUFFIXES share/ovmf
          DOC "The snakeoil certificate (PEM), enrolled in the snakeoil store")

file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/tests/qemu/firmware.json" CONTENT [[{
  "code": "@VORN_OVMF_CODE@",
  "code_secboot": "@VORN_OVMF_CODE_SECBOOT@",
  "vars": "@VORN_OVMF_VARS@",
  "vars_snakeoil": "@VORN_OVMF_VARS_SNAKEOIL@",
  "snakeoil_key": "@VORN_OVMF_SNAKEOIL_KEY@",
  "snakeoil_cert": "@VORN_OVMF_SNAKEOIL_CERT@"
}
]] @ONLY)
