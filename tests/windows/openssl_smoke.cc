// openssl_smoke KEYHEX IVHEX TEXT
// Encrypts TEXT with Blowfish-CFB from a library context of its own, with the legacy provider
// loaded into it, and prints the cipher text in hexadecimal on one line. The end-to-end script
// compares the line with the native `openssl enc` for the same key, IV and text.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool fromHex(const char* text, std::vector<unsigned char>& out) {
  size_t n = std::strlen(text);
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    unsigned value = 0;
    if (std::sscanf(text + i, "%2x", &value) != 1) return false;
    out.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned char> key, iv;
  if (argc != 4 || !fromHex(argv[1], key) || !fromHex(argv[2], iv) || iv.size() != 8) {
    std::fprintf(stderr, "usage: openssl_smoke KEYHEX IVHEX(16 digits) TEXT\n");
    return 2;
  }
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = context ? OSSL_PROVIDER_load(context, "legacy") : nullptr;
  OSSL_PROVIDER* base = context ? OSSL_PROVIDER_load(context, "default") : nullptr;
  EVP_CIPHER* cipher = legacy ? EVP_CIPHER_fetch(context, "BF-CFB", nullptr) : nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int status = 1;
  const std::string text = argv[3];
  std::vector<unsigned char> out(text.size() + 16);
  int n = 0, tail = 0;
  if (cipher && ctx && EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) &&
      EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) &&
      EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv.data(), nullptr) &&
      EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) &&
      EVP_EncryptFinal_ex(ctx, out.data() + n, &tail)) {
    for (int i = 0; i < n + tail; ++i) std::printf("%02x", out[i]);
    std::printf("\n");
    status = 0;
  } else {
    std::fprintf(stderr, "openssl_smoke: Blowfish-CFB from the legacy provider is not available\n");
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (base) OSSL_PROVIDER_unload(base);
  if (legacy) OSSL_PROVIDER_unload(legacy);
  OSSL_LIB_CTX_free(context);
  return status;
}
