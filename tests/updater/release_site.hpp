#pragma once
// The release site for the updater's tests: a fixture server reached as https://<release host>/
// through the TLS front (a certificate authority made for this process), manifests signed with the
// tests' release key (handed to the program through its test switch), and a small runner.

#include "updater/release_manifest.hpp"

#include "support/fixture_server.hpp"
#include "support/tls_front.hpp"

#include <rt/runtime.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <string>

namespace velmora_anime::test_updater {

inline std::string to_hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return to_hex(md, sizeof md);
}

// The tests' release key, from a fixed Ed25519 seed.
inline EVP_PKEY* test_release_key() {
  static EVP_PKEY* key = [] {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(7 * i + 1);
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }();
  return key;
}

inline std::string test_release_public_hex() {
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(test_release_key(), pub, &len);
  return to_hex(pub, len);
}

// The signature file's text for `manifest`.
inline std::string sign_manifest(const std::string& manifest) {
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, test_release_key());
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
  EVP_MD_CTX_free(ctx);
  return to_hex(sig, len) + "\n";
}

// Call before the process's first request: routes https to the site and puts the tests' release
// key in force (the program reads it once).
inline test_support::FixtureServer& release_site() {
  static test_support::FixtureServer server;
  static const bool routed = (test_support::route_https_to(server),
                              ::setenv("VELMORA_TEST_RELEASE_KEY", test_release_public_hex().c_str(), 1), true);
  (void)routed;
  return server;
}

inline std::string site_url(const std::string& path) { return "https://" + std::string(kReleaseHost) + path; }

// Serves `manifest` and its signature.
inline void serve_manifest(const std::string& manifest) {
  auto& site = release_site();
  site.route(std::string(kManifestPath), test_support::Reply::json(manifest));
  site.route(std::string(kManifestSignaturePath), test_support::Reply::text(sign_manifest(manifest)));
}

// Runs `task` to its end on a run time of its own, as the updater's threads do.
template <class T>
T run(rt::Task<T> task) {
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  auto runtime = std::move(rt::Runtime::create(o)).value();
  return runtime->block_on(std::move(task));
}

}  // namespace velmora_anime::test_updater
