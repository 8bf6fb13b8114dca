/*
 * Sets OpenSSL up so that it registers no exit handler.
 */
#include "OpenSslAtExit.h"

#include <openssl/crypto.h>

void SkipOpenSslExitCleanup()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
