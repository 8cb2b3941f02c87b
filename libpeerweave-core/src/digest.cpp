#include "libpeerweave-core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace libpeerweave {

Id20 sha1(ByteSpan data) {
  Id20 out;
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.bytes.data(), &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 failed");
  return out;
}

Id32 sha256(ByteSpan data) {
  Id32 out;
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.bytes.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return out;
}

struct Sha1::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha1::Sha1() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 init failed");
}
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::update(ByteSpan data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

Id20 Sha1::finish() {
  Id20 out;
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.bytes.data(), &len);
  EVP_DigestInit_ex(ctx_->md, EVP_sha1(), nullptr);
  return out;
}

void secure_random(MutByteSpan out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    throw std::runtime_error("secure random generator failed");
}

}  // namespace libpeerweave
