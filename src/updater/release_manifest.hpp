#pragma once
// The release site's "version.json", how it is fetched, the clients the updater downloads with and
// how a release version compares with the program's own.

#include <rt/http_client.hpp>
#include <rt/result.hpp>
#include <rt/task.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime {

// The one host the updater trusts; the manifest, the executable and the runtime parts come from it.
inline constexpr std::string_view kReleaseHost = "releases.velmora-anime.app";
inline constexpr std::string_view kManifestPath = "/velmoraanime/version.json";
// Beside the manifest: its Ed25519 signature, 128 hexadecimal digits. The digests the manifest
// names are trusted only when the manifest's exact bytes verify against the release key built into
// the program, so that whoever controls the release host alone cannot ship a program.
inline constexpr std::string_view kManifestSignaturePath = "/velmoraanime/version.json.sig";

// The release key, 64 hexadecimal digits of a raw Ed25519 public key. Test switch (test builds only,
// never active unless set, read once per process): VELMORA_TEST_RELEASE_KEY replaces it, as
// VELMORA_TEST_CA_BUNDLE replaces the trusted certificate authorities.
std::string_view release_public_key();
// Whether `signature_hex` is a valid signature of `message` by the Ed25519 key `public_key_hex`.
bool release_signature_valid(std::string_view message, std::string_view signature_hex, std::string_view public_key_hex);

struct BundlePart {
  std::string url;
  uint64_t size = 0;  // exact bytes; 0: not checked
  friend bool operator==(const BundlePart&, const BundlePart&) = default;
};

// The video runtime: one zip archive cut into parts, downloaded in order.
struct RuntimeBundle {
  std::string version;
  uint64_t total_size = 0;
  std::vector<BundlePart> parts;
  std::optional<std::string> sha256;  // of the whole archive
  friend bool operator==(const RuntimeBundle&, const RuntimeBundle&) = default;
};

// The newest desktop build (the record keeps the release site's key, "windows").
struct WindowsRelease {
  std::string version;
  std::string url;
  uint64_t size = 0;  // exact bytes of the executable; 0: not checked
  std::optional<std::string> sha256;
  std::optional<RuntimeBundle> runtime;
  friend bool operator==(const WindowsRelease&, const WindowsRelease&) = default;
};

// Only validated: no flow uses it.
struct AndroidRelease {
  std::string version;
  std::string url;
  uint64_t size = 0;
  std::optional<std::string> sha256;
  friend bool operator==(const AndroidRelease&, const AndroidRelease&) = default;
};

struct Manifest {
  std::optional<WindowsRelease> windows;
  std::optional<AndroidRelease> android;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Strict reading: a duplicate key, a missing required key, a value of the wrong type (null on a
// defaulted field included) or an invalid nested record fails the whole document.
rt::Result<Manifest> parse_manifest(std::string_view json);

// "velmora-anime/2.3.5".
std::string updater_user_agent();

// Asks the release site for the manifest and its signature once, within `total_limit` each
// (redirects and body included), on the calling task's executor. Errors: the client's own text when
// it cannot be built, "Update check failed: …" before a reply, "Manifest HTTP <status>" for a
// non-2xx reply (a redirect that is not followed included), "Invalid manifest: …" for a body that
// cannot be read or decoded, or whose signature is missing or wrong.
rt::Task<rt::Result<Manifest>> fetch_manifest(std::chrono::milliseconds total_limit);

// The download client: 10 s to connect, 30 s without data at most, no total limit. Redirects are
// walked by `download_to_file` itself under `updater_redirect_policy`.
rt::Result<rt::http::Client> updater_http_client();

// Whether to follow a redirect to `target` after `visited` URLs (the current one included): at
// most four redirects, and only to a trusted URL.
bool updater_redirect_policy(size_t visited, std::string_view target);

// The URL a redirect reply's Location names, resolved against the URL it answered; none when it
// does not resolve.
std::optional<std::string> redirect_target(std::string_view base, std::string_view location);

// True when `candidate` is a strictly newer major.minor.patch than `current`.
bool version_is_newer(std::string_view candidate, std::string_view current);

// `url` with "key=value" appended as one more query parameter, without escaping.
std::string url_with_query_param(std::string_view url, std::string_view key, std::string_view value);

}  // namespace velmora_anime
