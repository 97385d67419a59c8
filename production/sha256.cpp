/*
 * Computes a SHA-256 digest through OpenSSL's EVP interface: the constructor creates and
 * initialises a context, Add feeds bytes, and Hex finalises it and returns lowercase hex. The ok
 * flag records a failed step; after any failure, and after Hex, Add does nothing and Hex returns
 * an empty string.
 */
#include <openssl/evp.h>

#include <string>

#include "production/production.h"

namespace production {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  bool ok = false;
};

Sha256::Sha256() : state_(new State) {
  state_->context = EVP_MD_CTX_new();
  state_->ok =
      state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Sha256::Add(const void* bytes, size_t n) {
  if (state_->ok && n > 0) state_->ok = EVP_DigestUpdate(state_->context, bytes, n) == 1;
}

std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->context, digest, &length) != 1) {
    state_->ok = false;
    return "";
  }
  state_->ok = false;
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace production
