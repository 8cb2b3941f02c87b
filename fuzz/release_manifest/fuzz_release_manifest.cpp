// The manifest reader on arbitrary bytes, and the version, URL and digest checks on every text a
// manifest it accepts carries: none may crash, and a digest that passes must be in its normal form.
// The same bytes as the signature envelope: the first line read as the signature file of the whole
// input must never verify, and the input's own signature, as the release site serves it, must.

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "updater/download_checks.hpp"
#include "updater/release_manifest.hpp"

namespace {

void check_texts(const std::string& version, const std::string& url, const std::optional<std::string>& sha) {
  (void)velmora_anime::version_is_newer(version, "2.3.5");
  (void)velmora_anime::is_trusted_download_url(url);
  if (auto d = velmora_anime::redirect_target("https://example.org/a/b", url)) (void)velmora_anime::is_trusted_download_url(*d);
  if (!sha) return;
  if (auto hex = velmora_anime::parse_sha256_hex(*sha)) {
    if (hex->size() != 64 || velmora_anime::parse_sha256_hex(*hex) != hex) std::abort();
  }
}

// A fixed Ed25519 key of this target's own, and its public half in hexadecimal.
EVP_PKEY* signing_key() {
  static EVP_PKEY* key = [] {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(11 * i + 3);
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }();
  return key;
}

const std::string& public_hex() {
  static const std::string hex = [] {
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(signing_key(), pub, &len) != 1) std::abort();
    std::string out;
    for (size_t i = 0; i < len; ++i) out += fmt::format("{:02x}", pub[i]);
    return out;
  }();
  return hex;
}

// The signature file's text for `message`: 128 hexadecimal digits and a line feed.
std::string signature_file(std::string_view message) {
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signing_key()) != 1 ||
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    std::abort();
  EVP_MD_CTX_free(ctx);
  std::string out;
  for (size_t i = 0; i < len; ++i) out += fmt::format("{:02x}", sig[i]);
  return out + "\n";
}

void check_envelope(std::string_view text) {
  const std::string_view first_line = text.substr(0, text.find('\n'));
  if (velmora_anime::release_signature_valid(text, first_line, public_hex())) std::abort();
  (void)velmora_anime::release_signature_valid(text, first_line, first_line);
  if (!velmora_anime::release_signature_valid(text, signature_file(text), public_hex())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_envelope(text);
  (void)velmora_anime::version_is_newer(text, text);
  auto m = velmora_anime::parse_manifest(text);
  if (!m) return 0;
  if (const auto& w = m->windows) {
    check_texts(w->version, w->url, w->sha256);
    if (w->runtime) {
      for (const auto& p : w->runtime->parts) check_texts(w->runtime->version, p.url, w->runtime->sha256);
    }
  }
  if (const auto& a = m->android) check_texts(a->version, a->url, a->sha256);
  return 0;
}
