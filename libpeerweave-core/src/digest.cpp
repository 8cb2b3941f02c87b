/*
 * Computes SHA-1 and SHA-256 through OpenSSL, in one call or, for SHA-1, in steps with update and
 * finish, and fills buffers with secure random bytes. The one-shot and step-by-step paths share
 * digest objects that are fetched on first use.
 */
#include "libpeerweave-core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace libpeerweave {

namespace {

// The digests fetched once: naming one through EVP_sha1() makes every hash look the
// implementation up again by name under the library's locks, which costs more than hashing a
// 4 KiB piece.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
  // The fetched object is never freed, as the statics below hold it for the life of the process. A
  // failed fetch falls back to the ordinary digest.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}
const EVP_MD* sha1_md() {
  static const EVP_MD* md = fetched("SHA1", EVP_sha1());
  return md;
}
const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched("SHA256", EVP_sha256());
  return md;
}

}  // namespace

Id20 sha1(ByteSpan data) {
  Id20 out;
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.bytes.data(), &len, sha1_md(), nullptr) != 1)
    throw std::runtime_error("SHA-1 failed");
  return out;
}

Id32 sha256(ByteSpan data) {
  Id32 out;
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.bytes.data(), &len, sha256_md(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return out;
}

// Owns the OpenSSL context. The destructor and moves of Sha1 are defaulted below this definition
// because unique_ptr needs the full type to delete it.
struct Sha1::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha1::Sha1() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, sha1_md(), nullptr) != 1)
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
  // Starts a fresh hash, so the same object can take the next message straight away.
  EVP_DigestInit_ex(ctx_->md, sha1_md(), nullptr);
  return out;
}

void secure_random(MutByteSpan out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    throw std::runtime_error("secure random generator failed");
}

}  // namespace libpeerweave
