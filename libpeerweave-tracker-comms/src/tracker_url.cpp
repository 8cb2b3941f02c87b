/*
 * Sorts tracker URLs into UDP and HTTP kinds by their scheme and prepares the text that logs show
 * for trackers. The kind is stored beside the URL as it was given, while the debug line and the
 * span get a copy in which a password or query that parses is replaced by ***.
 */
#include "libpeerweave-tracker-comms/tracker_url.hpp"

#include "tracker_log.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <rt/text.hpp>

namespace libpeerweave {

std::optional<TrackerUrl> parse_tracker_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed) {
    const std::string scheme = rt::text::ascii_lower(parsed->scheme());
    if (scheme == "udp") return TrackerUrl{TrackerUrl::Kind::Udp, std::string(url)};
    if (scheme == "http" || scheme == "https") return TrackerUrl{TrackerUrl::Kind::Http, std::string(url)};
  }
  rt::log::debug(detail::kTrackerTarget, "unsupported tracker URL: {}", tracker_url_for_log(url));
  return std::nullopt;
}

std::string tracker_url_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  boost::urls::url u(*parsed);
  if (u.has_password()) u.set_password("***");
  if (u.has_query()) u.set_encoded_query("***");
  return std::string(u.buffer());
}

rt::log::Span tracker_span(std::string_view name, std::string_view url, const InfoHash& info_hash) {
  return {rt::log::Level::debug, std::string(detail::kTrackerTarget), std::string(name),
          fmt::format("tracker={} info_hash={}", tracker_url_for_log(url), info_hash.to_hex())};
}

std::string format_seconds(rt::Duration d) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // Zero-padding keeps 1050 ms as 1.050, which the loop trims to 1.05; whole seconds have returned
  // above, so a nonzero digit stops the loop before it reaches the point.
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

}  // namespace libpeerweave
