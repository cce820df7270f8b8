// SPDX-License-Identifier: BSD-2-Clause
// KeyWarden's OpenSSL provider: the image's own (openssl_provider.cpp) with PBKDF2
// added, which checks the password of a key-change request.
#define VORN_PROVIDER_PASSWORD_KDF 1
#include "openssl_provider.cpp"
