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

# The AArch64 firmware (AAVMF, qemu-efi-aarch64): one code file for both modes, variable
# stores without keys and with the same snakeoil keys enrolled as OVMF's.
find_file(VORN_AAVMF_CODE AAVMF_CODE.fd PATH_SUFFIXES share/AAVMF DOC "AAVMF code, Secure Boot off")
find_file(VORN_AAVMF_CODE_SNAKEOIL AAVMF_CODE.snakeoil.fd PATH_SUFFIXES share/AAVMF
          DOC "AAVMF code for the snakeoil variable store")
find_file(VORN_AAVMF_VARS AAVMF_VARS.fd PATH_SUFFIXES share/AAVMF DOC "AAVMF variable store, no keys enrolled")
find_file(VORN_AAVMF_VARS_SNAKEOIL AAVMF_VARS.snakeoil.fd PATH_SUFFIXES share/AAVMF
          DOC "AAVMF variable store with the snakeoil PK, KEK and db, Secure Boot on")
find_file(VORN_AAVMF_SNAKEOIL_CERT PkKek-1-snakeoil.pem PATH_SUFFIXES share/qemu-efi-aarch64
          DOC "The snakeoil certificate (PEM) enrolled in AAVMF's snakeoil store")

file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/tests/qemu/firmware.json" CONTENT [[{
  "code": "@VORN_OVMF_CODE@",
  "code_secboot": "@VORN_OVMF_CODE_SECBOOT@",
  "vars": "@VORN_OVMF_VARS@",
  "vars_snakeoil": "@VORN_OVMF_VARS_SNAKEOIL@",
  "snakeoil_key": "@VORN_OVMF_SNAKEOIL_KEY@",
  "snakeoil_cert": "@VORN_OVMF_SNAKEOIL_CERT@",
  "aa64_code": "@VORN_AAVMF_CODE@",
  "aa64_code_snakeoil": "@VORN_AAVMF_CODE_SNAKEOIL@",
  "aa64_vars": "@VORN_AAVMF_VARS@",
  "aa64_vars_snakeoil": "@VORN_AAVMF_VARS_SNAKEOIL@",
  "aa64_snakeoil_cert": "@VORN_AAVMF_SNAKEOIL_CERT@"
}
]] @ONLY)
