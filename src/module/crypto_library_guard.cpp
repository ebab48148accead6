// Process-wide start of the cryptographic library.
//
// OpenSSL 3 sets up and tears down its global tables itself (the digests are
// always available by name, and it cleans up at exit); the library only asks
// for the initialisation explicitly at load, so that the first certificate
// or digest call does not pay for it.
#include <openssl/crypto.h>

namespace sm {
namespace {

struct CryptoLibraryGuard {
  CryptoLibraryGuard() { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }
};

const CryptoLibraryGuard guard;

}  // namespace
}  // namespace sm
