#ifndef QV_RECEIVER_STORE_PASSWORD_HASH_H
#define QV_RECEIVER_STORE_PASSWORD_HASH_H

#include <string>

// Broadcaster passwords are kept only as salted PBKDF2-HMAC-SHA256 hashes,
// in the text form "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in
// hexadecimal), so a stolen store gives no password away.
const int kPasswordIterations = 200000;

// A fresh 16-byte random salt each time. Empty when the random source or the
// digest fails.
std::string hashPassword(const std::string& password, int iterations = kPasswordIterations);

// A stored text of the form above, made of random bytes without a
// derivation: no known password matches it, and checking one against it
// costs what checking against an account's hash costs. Empty when the
// random source fails.
std::string unmatchableHash();

// True when password is the one hashed into stored. A stored text that is
// not of the form above matches nothing. Compares in constant time.
bool verifyPassword(const std::string& password, const std::string& stored);

#endif
