// The manifest reader on arbitrary bytes, and the version, URL and digest checks on every text a
// manifest it accepts carries: none may crash, and a digest that passes must be in its normal form.

#include <cstdint>
#include <cstdlib>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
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
