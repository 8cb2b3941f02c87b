/*
 * Fetches the release manifest and then its detached signature, and hands out the parsed record
 * only when the signature matches the bytes received. Both requests share one client and one time
 * value, go through the redirect walk and collect into capped in-memory bodies. The JSON is
 * decoded before the signature is requested, so a malformed manifest fails without a second
 * request. The walk in turn calls back here to resolve each Location and to decide whether to
 * follow it.
 */
#include "updater/release_manifest.hpp"

#include "records/json_strict.hpp"
#include "records/version.hpp"
#include "updater/download_checks.hpp"
#include "updater/redirect_walk.hpp"

#include <rt/test_switches.hpp>
#include <rt/text.hpp>
#include <rt/time.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace velmora_anime {

namespace json {
using M = Missing;
constexpr auto json_fields(Tag<BundlePart>) {
  return std::tuple{Field{"url", &BundlePart::url}, Field{"size", &BundlePart::size, M::default_value}};
}
// Even an empty object decodes as a runtime, with no parts, so a decoded record alone does not
// prove that there is anything to download.
constexpr auto json_fields(Tag<RuntimeBundle>) {
  return std::tuple{Field{"version", &RuntimeBundle::version, M::default_value},
                    Field{"total_size", &RuntimeBundle::total_size, M::default_value},
                    Field{"parts", &RuntimeBundle::parts, M::default_value},
                    Field{"sha256", &RuntimeBundle::sha256, M::absent}};
}
constexpr auto json_fields(Tag<WindowsRelease>) {
  return std::tuple{Field{"version", &WindowsRelease::version}, Field{"url", &WindowsRelease::url},
                    Field{"size", &WindowsRelease::size, M::default_value},
                    Field{"sha256", &WindowsRelease::sha256, M::absent},
                    Field{"runtime", &WindowsRelease::runtime, M::absent}};
}
constexpr auto json_fields(Tag<AndroidRelease>) {
  return std::tuple{Field{"version", &AndroidRelease::version}, Field{"url", &AndroidRelease::url},
                    Field{"size", &AndroidRelease::size, M::default_value},
                    Field{"sha256", &AndroidRelease::sha256, M::absent}};
}
// Both platforms may be absent, so an empty object is a valid manifest and callers must test a
// member before reading it.
constexpr auto json_fields(Tag<Manifest>) {
  return std::tuple{Field{"windows", &Manifest::windows, M::absent}, Field{"android", &Manifest::android, M::absent}};
}
}  // namespace json

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInvalidManifest = "Invalid manifest: ";

// A manifest is a few hundred bytes; anything this large is not one.
constexpr size_t kManifestCap = size_t{1} << 20;

class ManifestBody final : public rt::http::BodySink {
 public:
  std::string body;
  rt::Status on_data(std::string_view chunk) override {
    // Tested before appending, so the body never exceeds 1,048,576 bytes, while one of exactly
    // that size passes. The error travels back through the walk after a 2xx head, and so ends up
    // as "Invalid manifest: manifest too large".
    if (body.size() + chunk.size() > kManifestCap) return rt::fail("manifest too large");
    body.append(chunk);
    return {};
  }
};

// One version piece: an unsigned 32-bit decimal, one leading "+" allowed; anything else is 0.
uint32_t version_piece(std::string_view s) {
  // from_chars does not accept a plus sign, so it is removed first; a second one still makes the
  // piece 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports success when it stops at a non-digit, so the end test is what turns
  // "5-beta" into 0 rather than 5. 4294967296 is out of range and gives 0 too.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::array<uint32_t, 3> version_triple(std::string_view text) {
  text = rt::text::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::array<uint32_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    out[i] = version_piece(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// The program's release key (the public half only; the private half signs releases elsewhere).
constexpr std::string_view kReleasePublicKey = "b53e1673908454da638e4f66e70dcf7f8ad843f5baa459290df10ec05a3cf8bf";

// Decodes two digits per byte. Empty text yields an empty vector rather than nullopt, so callers
// must check the length themselves.
std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
    // Without the end test "4g" would pass as the byte 4, since one digit is enough for from_chars
    // to succeed.
    if (ec != std::errc() || end != hex.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

// GETs `path` (with the time parameter) from the release site into `sink`; the status or the
// failure text with its step's prefix.
rt::Task<rt::Result<int>> fetch_from_site(const rt::http::Client& client, std::string_view path, std::string_view secs,
                                          std::chrono::milliseconds limit, std::shared_ptr<ManifestBody> sink) {
  const std::string url = url_with_query_param(fmt::format("https://{}{}", kReleaseHost, path), "t", secs);
  HopState hop;
  // One limit covers all hops and the body together. The walk's sinks keep a reference to `hop`,
  // which therefore has to outlive the walk.
  auto walked = co_await rt::timeout(limit, walk_trusted_redirects(client, url, sink, hop));
  rt::Result<int> status = walked ? std::move(*walked) : rt::Result<int>(std::move(walked).error());
  if (!status) {
    // The flag tells apart failures that otherwise look alike: a timeout while connecting reads
    // "Update check failed", the same timeout halfway through a 2xx body reads "Invalid manifest".
    if (hop.success_head) co_return rt::fail(std::string(kInvalidManifest) + status.error().message);
    co_return rt::fail("Update check failed: " + status.error().message);
  }
  co_return status;
}

}  // namespace

std::string_view release_public_key() {
  // The static is set on the first call and lives until the process ends, which keeps the returned
  // view valid.
  static const std::string key = rt::test_switch("VELMORA_TEST_RELEASE_KEY").value_or(std::string(kReleasePublicKey));
  return key;
}

bool release_signature_valid(std::string_view message, std::string_view signature_hex, std::string_view public_key_hex) {
  auto sig = from_hex(rt::text::trim(signature_hex));
  auto key = from_hex(public_key_hex);
  // 128 digits must give 64 signature bytes and 64 digits must give 32 key bytes. Trimming
  // beforehand lets the signature file end in a newline.
  if (!sig || sig->size() != 64 || !key || key->size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest argument has to be null and the message is verified
  // in a single call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

rt::Result<Manifest> parse_manifest(std::string_view text) {
  return json::parse_as<Manifest>(text, json::ParseOptions{.reject_duplicate_keys = true});
}

std::string updater_user_agent() { return fmt::format("velmora-anime/{}", kProgramVersion); }

bool version_is_newer(std::string_view candidate, std::string_view current) {
  // Arrays compare piece by piece as numbers, so 2.10.0 is newer than 2.9.9. Equal versions give
  // false, and a candidate without readable numbers counts as 0.0.0 and is never newer.
  return version_triple(candidate) > version_triple(current);
}

std::string url_with_query_param(std::string_view url, std::string_view key, std::string_view value) {
  // "/a" becomes "/a?t=5" and "/a?x=1" becomes "/a?x=1&t=5". The URL must have no fragment, or the
  // parameter would land inside it.
  const char* sep = url.find('?') == std::string_view::npos ? "?" : "&";
  return fmt::format("{}{}{}={}", url, sep, key, value);
}

bool updater_redirect_policy(size_t visited, std::string_view target) {
  return visited <= 4 && is_trusted_download_url(target);
}

std::optional<std::string> redirect_target(std::string_view base, std::string_view location) {
  // The base must be a full URI with a scheme, while the Location may be relative: "/b" keeps the
  // base's scheme and host. The result is not judged here; the walk passes it to
  // updater_redirect_policy.
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

rt::Result<rt::http::Client> updater_http_client() {
  rt::http::ClientConfig c;
  c.user_agent = updater_user_agent();
  c.connect_timeout = 10s;
  c.read_timeout = 30s;
  c.max_redirects = 0;  // walked by hand so that every hop passes the trust test
  c.max_body_bytes = 0;
  return rt::http::Client::create(std::move(c));
}

rt::Task<rt::Result<Manifest>> fetch_manifest(std::chrono::milliseconds total_limit) {
  rt::http::ClientConfig c;
  c.user_agent = updater_user_agent();
  c.connect_timeout = 2s;
  c.timeout = total_limit;
  c.max_redirects = 0;
  auto client = rt::http::Client::create(std::move(c));
  if (!client) co_return rt::fail(client.error().message);

  const auto now = co_await rt::system_now();
  // A clock set before 1970 is clamped to 0, so the parameter never carries a minus sign.
  const auto secs = std::to_string(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));

  auto body = std::make_shared<ManifestBody>();
  auto status = co_await fetch_from_site(*client, kManifestPath, secs, total_limit, body);
  if (!status) co_return std::move(status).error();
  // The walk returns error statuses and unfollowed redirects as ordinary results, and their bodies
  // were dropped, so this test must come before parsing.
  if (*status < 200 || *status > 299) co_return rt::fail(fmt::format("Manifest HTTP {}", *status));
  auto manifest = parse_manifest(body->body);
  if (!manifest) co_return rt::fail(std::string(kInvalidManifest) + manifest.error().message);

  auto sig = std::make_shared<ManifestBody>();
  auto sig_status = co_await fetch_from_site(*client, kManifestSignaturePath, secs, total_limit, sig);
  if (!sig_status) co_return std::move(sig_status).error();
  if (*sig_status < 200 || *sig_status > 299)
    co_return rt::fail(fmt::format("{}signature HTTP {}", kInvalidManifest, *sig_status));
  // The check runs over the received bytes, not a re-encoded record, because any change in spacing
  // or key order would break the signature. Nothing from the parsed manifest may be used before it
  // passes.
  if (!release_signature_valid(body->body, sig->body, release_public_key()))
    co_return rt::fail(std::string(kInvalidManifest) + "signature does not match the release key");
  co_return std::move(*manifest);
}

}  // namespace velmora_anime
