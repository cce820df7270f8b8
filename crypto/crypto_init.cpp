// Start-up of the crypto library.

#include "crypto/crypto_init.h"

// PLACEHOLDER until the crypto library is linked into the image: initialises nothing.
void init_openssl() {}
