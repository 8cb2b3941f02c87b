#pragma once
// SHA-1 (piece hashes, info hashes, MSE keys) and SHA-256 (v2 merkle roots) over OpenSSL.

#include <memory>

#include "libpeerweave-core/ids.hpp"

namespace libpeerweave {

Id20 sha1(ByteSpan data);
Id32 sha256(ByteSpan data);

// Incremental SHA-1 for pieces that span several files or buffers.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  void update(ByteSpan data);
  // Returns the digest; the object starts over afterwards.
  Id20 finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Fills `out` from OpenSSL's secure random generator (MSE keys and padding, peer ids).
void secure_random(MutByteSpan out);

}  // namespace libpeerweave
