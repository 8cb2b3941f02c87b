/*
 * Sends provider requests under a common size cap and turns refused replies into errors, and holds
 * the conversions for dates and info hashes in replies. The date conversion splits seconds into
 * whole days and a remainder, then finds year, month and day by integer arithmetic alone, without
 * the platform's calendar functions.
 */
#include "torrent/provider/provider_http.hpp"

#include <cstdio>

#include "rt/text.hpp"
#include "torrent/provider/magnet_links.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

rt::Task<rt::Result<rt::http::Response>> send_provider_request(rt::http::Client client,
                                                              rt::http::Request request,
                                                              bool check_status) {
  // A cap of 0 counts as no cap given and is replaced too; a smaller one, such as 1 MiB, is kept.
  if (!request.max_body_bytes || *request.max_body_bytes == 0 || *request.max_body_bytes > kProviderReplyCap)
    request.max_body_bytes = kProviderReplyCap;
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::move(sent).error();
  if (check_status && sent->status >= 400 && sent->status <= 599) co_return reply_status_error(sent->status);
  co_return std::move(sent).value();
}

rt::Error reply_status_error(int status) { return rt::Error("HTTP status " + std::to_string(status)); }

rt::Error reply_decode_error(const rt::Error& inner) {
  return rt::Error("error decoding response body").caused_by(inner);
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula.
  z += 719468;
  // Rounds down for negative days too; 146097 days make one 400-year cycle.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March as 0. For day 0 of 1970, doy is 306 and mp 10, which gives January 1,
  // and the year moves from 1969 to 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::optional<std::string> rfc3339_utc(int64_t unix_secs) {
  // Far beyond any date a service writes; keeps the day arithmetic inside 64 bits.
  constexpr int64_t kMaxYear = 262143;
  int64_t days = unix_secs / 86400;
  int64_t rem = unix_secs % 86400;
  // Division rounds toward zero, so -1 second first gives day 0 and remainder -1; this makes it
  // day -1 and 86399, or 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  if (days > kMaxYear * 366 || days < -kMaxYear * 366) return std::nullopt;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  if (y > kMaxYear || y < -kMaxYear) return std::nullopt;
  char buf[64];
  // The minus sign counts toward the width: -1 becomes "-0001", while 10000 becomes "+10000".
  const char* year_fmt = (y >= 0 && y <= 9999) ? "%04lld" : (y > 9999 ? "+%05lld" : "%05lld");
  int n = std::snprintf(buf, sizeof buf, year_fmt, static_cast<long long>(y));
  std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "-%02u-%02uT%02d:%02d:%02d+00:00", m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return std::string(buf);
}

std::optional<std::string> hex40_info_hash(std::string_view raw) {
  std::string hash = rt::text::ascii_lower(rt::text::trim(raw));
  if (hash.size() != 40 || !is_valid_info_hash(hash)) return std::nullopt;
  return hash;
}

}  // namespace velmora_anime::torrent::provider
