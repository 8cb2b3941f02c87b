#pragma once
// The release site for the updater's tests: a fixture server reached as https://<release host>/
// through the TLS front (a certificate authority made for this process), and a small runner.

#include "updater/release_manifest.hpp"

#include "support/fixture_server.hpp"
#include "support/tls_front.hpp"

#include <rt/runtime.hpp>

#include <string>

namespace velmora_anime::test_updater {

inline test_support::FixtureServer& release_site() {
  static test_support::FixtureServer server;
  static const bool routed = (test_support::route_https_to(server), true);
  (void)routed;
  return server;
}

inline std::string site_url(const std::string& path) { return "https://" + std::string(kReleaseHost) + path; }

// Runs `task` to its end on a run time of its own, as the updater's threads do.
template <class T>
T run(rt::Task<T> task) {
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  auto runtime = std::move(rt::Runtime::create(o)).value();
  return runtime->block_on(std::move(task));
}

}  // namespace velmora_anime::test_updater

#include <openssl/sha.h>

namespace velmora_anime::test_updater {

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace velmora_anime::test_updater
