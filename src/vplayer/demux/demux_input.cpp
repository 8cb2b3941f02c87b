#include "vplayer/demux/demux_input.hpp"

#include <rt/log.hpp>

namespace velmora_anime::vplayer {
namespace {
constexpr std::string_view kDemuxInputLog = "velmora_anime::vplayer::demux";

// Holds the session's `opening` flag for one scope.
struct OpeningFlag {
  explicit OpeningFlag(PlayerSession& s) : s_(s) { s_.opening.exchange(true); }
  ~OpeningFlag() { s_.opening.exchange(false); }
  PlayerSession& s_;
};
}  // namespace

bool is_network_url(std::string_view url) {
  return (url.starts_with("http://") && url.size() > 7) || (url.starts_with("https://") && url.size() > 8);
}

bool is_loopback_url(std::string_view url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:") ||
         url.starts_with("http://[::1]:");
}

std::vector<std::pair<std::string, std::string>> demux_input_options(
    std::string_view url, const std::optional<std::string>& extra_headers) {
  std::vector<std::pair<std::string, std::string>> o;
  if (is_network_url(url)) {
    o.emplace_back("reconnect", "1");
    o.emplace_back("reconnect_streamed", "1");
    // No "reconnect_at_eof": FFmpeg would reconnect after the last byte of every complete body,
    // and a server without byte ranges then sends the whole file again, endlessly. Bodies cut
    // short are still resumed (their length is known); a short body of unknown length ends as an
    // early end of input, which the demuxer's own recovery reopens.
    o.emplace_back("reconnect_on_network_error", "1");
    o.emplace_back("reconnect_on_http_error", "408,500,502,503,504");
    o.emplace_back("reconnect_delay_max", "5");
    o.emplace_back("user_agent", is_loopback_url(url)
                                     ? "Velmora Built-in Player"
                                     : "Mozilla/5.0 (Windows NT 10.0; Win64; x64) VelmoraPlayer/1.0");
    o.emplace_back("tls_verify", "1");
    o.emplace_back("protocol_whitelist", "http,https,tcp,tls,crypto,data,httpproxy");
    if (extra_headers) o.emplace_back("headers", *extra_headers);
  } else {
    // A local playlist (HLS, concat) reaches only local files: none of its entries can send what
    // it reads to an address.
    o.emplace_back("protocol_whitelist", "file,crypto,data");
  }
  o.emplace_back("probesize", "524288");
  o.emplace_back("analyzeduration", "500000");
  o.emplace_back("fpsprobesize", "2");
  return o;
}

int demux_interrupt_cb(void* opaque) {
  auto* s = static_cast<const PlayerSession*>(opaque);
  if (s->stopped.load() || s->hibernated.load()) return 1;
  if (s->opening.load()) return 0;
  return s->seek_pending.load() ? 1 : 0;
}

rt::Result<FormatContextPtr> demux_open_input(PlayerSession& s, OpenError* error) {
  OpeningFlag opening(s);
  auto fail = [&](std::string message, int code) -> rt::Result<FormatContextPtr> {
    if (error != nullptr) *error = {message, code};
    return rt::fail(std::move(message));
  };
  AVFormatContext* raw = ff().avformat_alloc_context();
  if (raw == nullptr) return fail("alloc failed", 0);
  raw->interrupt_callback.callback = &demux_interrupt_cb;
  raw->interrupt_callback.opaque = &s;

  std::optional<std::string> headers;
  {
    std::lock_guard lock(s.extra_headers_mu);
    headers = s.extra_headers;
  }
  AVDictionary* opts = nullptr;
  for (const auto& [k, v] : demux_input_options(s.url, headers)) ff_dict_set(&opts, k, v);
  const std::string url = ff_cstring(s.url);
  // On failure avformat_open_input frees the context itself.
  int rc = ff().avformat_open_input(&raw, url.c_str(), nullptr, &opts);
  ff().av_dict_free(&opts);
  if (rc < 0) return fail("open failed: " + ffmpeg_error_text(rc), rc);
  FormatContextPtr ctx(raw);
  rc = ff().avformat_find_stream_info(ctx.get(), nullptr);
  if (rc < 0) rt::log::warn(kDemuxInputLog, "find_stream_info: {}", ffmpeg_error_text(rc));
  return ctx;
}

}  // namespace velmora_anime::vplayer
