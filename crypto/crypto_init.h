// Start-up of the crypto library.
#pragma once

void init_openssl();
