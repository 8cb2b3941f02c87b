/*
 * Turns a block or allow list from a file or HTTP URL into a sorted set that answers address
 * lookups. Bytes pass from the source through feed, which settles plain or gzip from the first two
 * bytes, then through text, which joins lines across chunk borders, to line, which collects the
 * ranges. Calling finish must come after the last feed: it checks that a gzip stream ended, takes
 * a last line without a newline and builds the set. One reader serves one list, as its state is
 * not reset.
 */
#include "ip_ranges.hpp"

#include <zlib.h>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "rt/log.hpp"
#include "rt/text.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kIpRangesLog = "libpeerweave::ip_ranges";
constexpr std::size_t kReadBuffer = 8192;

std::optional<IpAddr> parse_addr(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;  // "fe80::1%eth0" names no range
  return a;
}

// An IPv4-mapped IPv6 address as the IPv4 address it carries.
IpAddr ip_ranges_unmapped(const IpAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

}  // namespace

std::optional<IpRange> parse_ip_range_line(std::string_view raw) {
  const std::string_view l = rt::text::trim(raw);
  if (l.empty() || l.front() == '#') return std::nullopt;
  const auto colons = std::count(l.begin(), l.end(), ':');
  if (colons == 0) return std::nullopt;
  // An IPv6 range has colons of its own: the description ends at the first colon then.
  const auto split = colons <= 2 ? l.rfind(':') : l.find(':');
  const std::string_view rest = l.substr(split + 1);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_addr(rest.substr(0, dash));
  auto last = parse_addr(rest.substr(dash + 1));
  // Mixed families are refused, but the order is not checked: a range whose last address is below
  // its first is kept and matches nothing.
  if (!first || !last || first->is_v4() != last->is_v4()) return std::nullopt;
  return IpRange{*first, *last};
}

template <class Key>
void IpRangeSet::Sorted<Key>::build() {
  std::sort(ranges.begin(), ranges.end());
  reach.resize(ranges.size());
  // A running maximum, needed because a wide range can start before narrow ones: (1,100) and
  // (5,10) give reach 100, 100, so a lookup of 50 succeeds though the nearest entry ends at 10.
  for (std::size_t i = 0; i < ranges.size(); ++i)
    reach[i] = i == 0 ? ranges[i].second : std::max(reach[i - 1], ranges[i].second);
}

template <class Key>
bool IpRangeSet::Sorted<Key>::contains(const Key& k) const {
  // Entries before `end` start at or below k; one of them reaches k exactly when the largest end
  // among them does.
  const auto end = std::upper_bound(ranges.begin(), ranges.end(), k, [](const Key& v, const auto& r) { return v < r.first; });
  if (end == ranges.begin()) return false;
  return reach[static_cast<std::size_t>(end - ranges.begin()) - 1] >= k;
}

IpRangeSet::IpRangeSet(const std::vector<IpRange>& ranges) {
  for (const auto& r : ranges) {
    // Both key types compare in numeric address order: to_uint gives a host integer, and the IPv6
    // bytes run from most to least significant.
    if (r.first.is_v4()) v4_.ranges.emplace_back(r.first.to_v4().to_uint(), r.last.to_v4().to_uint());
    else v6_.ranges.emplace_back(r.first.to_v6().to_bytes(), r.last.to_v6().to_bytes());
  }
  v4_.build();
  v6_.build();
}

bool IpRangeSet::contains(const IpAddr& ip0) const {
  const IpAddr ip = ip_ranges_unmapped(ip0);
  if (ip.is_v4()) return v4_.contains(ip.to_v4().to_uint());
  return v6_.contains(ip.to_v6().to_bytes());
}

struct IpListReader::Inflater {
  z_stream z{};
  bool done = false;
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper.
  Inflater() { inflateInit2(&z, 16 + MAX_WBITS); }
  ~Inflater() { inflateEnd(&z); }
};

// Defined here, where Inflater is complete, as unique_ptr needs that to delete it.
IpListReader::IpListReader() = default;
IpListReader::~IpListReader() = default;

EvStatus IpListReader::feed(std::string_view bytes) {
  if (!decided_) {
    head_.append(bytes);
    // One byte cannot settle the format, so it waits in head_ for the next call.
    if (head_.size() < 2) return {};
    decided_ = true;
    if (static_cast<unsigned char>(head_[0]) == 0x1F && static_cast<unsigned char>(head_[1]) == 0x8B) {
      rt::log::trace(kIpRangesLog, "detected gzip stream, decompressing");
      gzip_ = std::make_unique<Inflater>();
    } else {
      rt::log::trace(kIpRangesLog, "plain text file detected.");
    }
    // Goes on with the buffered bytes, not just the new ones: feeds of 1 and 500 bytes are read
    // here as 501.
    bytes = head_;
  }
  if (!gzip_) return text(bytes);
  auto& z = gzip_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char out[kReadBuffer];
  while (z.avail_in > 0 && !gzip_->done) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible for now; the loop then ends and the next
    // feed continues.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return fail_msg(fmt::format("corrupt deflate stream ({})", z.msg != nullptr ? z.msg : "inflate failed"));
    if (auto st = text(std::string_view(out, sizeof out - z.avail_out)); !st) return st;
    if (rc == Z_STREAM_END) gzip_->done = true;
    if (rc == Z_BUF_ERROR) break;
  }
  return {};
}

EvStatus IpListReader::text(std::string_view t) {
  std::size_t from = 0;
  for (;;) {
    const auto nl = t.find('\n', from);
    const std::string_view piece = t.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - from);
    // The limit counts the newline. With 4000 bytes held and a 200-byte piece the line is dropped,
    // and overlong_ keeps its later pieces out until the newline resets it.
    if (!overlong_ && partial_.size() + piece.size() > kMaxIpListLine) {
      rt::log::debug(kIpRangesLog, "couldn't parse line: longer than {} bytes, skipped", kMaxIpListLine);
      overlong_ = true;
      partial_.clear();
    }
    if (!overlong_) partial_.append(piece);
    if (nl == std::string_view::npos) return {};
    if (!overlong_)
      if (auto st = line(partial_); !st) return st;
    partial_.clear();
    overlong_ = false;
    from = nl + 1;
  }
}

EvStatus IpListReader::line(std::string_view l) {
  // Invalid UTF-8 ends the whole list with an error, while a line that fails to parse is logged
  // and passed over.
  if (!rt::text::is_valid_utf8(l)) return fail_msg("stream did not contain valid UTF-8");
  if (auto r = parse_ip_range_line(l)) ranges_.push_back(*r);
  else rt::log::debug(kIpRangesLog, "couldn't parse line line={}", libpeerweave::quoted(l));
  return {};
}

EvResult<std::shared_ptr<IpRangeSet>> IpListReader::finish() {
  // Also the result for an empty list, as fewer than two bytes never decide the format.
  if (!decided_) return fail_msg("content too short: not enough data to determine compression");
  if (gzip_ && !gzip_->done) return fail_msg("gzip stream ended before its end");
  if (!partial_.empty()) {
    if (auto st = line(partial_); !st) return unexpected(std::move(st).error());
    partial_.clear();
  }
  return std::make_shared<IpRangeSet>(ranges_);
}

namespace {

// Hands the body to the reader as it arrives; a status outside 2xx ends the transfer.
class ListSink final : public rt::http::BodySink {
 public:
  explicit ListSink(IpListReader& reader) : reader_(reader) {}
  rt::Status on_head(int status, const rt::http::Headers&) override {
    if (status >= 200 && status < 300) return {};
    failed_status = status;
    return rt::fail("bad status");
  }
  rt::Status on_data(std::string_view chunk) override {
    auto st = reader_.feed(chunk);
    if (st) return {};
    // Kept here because the status returned to the client carries only a short text; load_ip_list
    // picks the cause up after the send.
    read_error = std::move(st).error();
    return rt::fail("bad list");
  }
  std::optional<int> failed_status;
  std::optional<ErrorValue> read_error;

 private:
  // Borrowed from the frame of load_ip_list, which must stay alive while the client can still call
  // the sink.
  IpListReader& reader_;
};

EvStatus read_file_into(const std::string& path, IpListReader& reader) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(ErrorValue::io(IoError{std::error_code(errno, std::system_category()), {}}));
  char buf[kReadBuffer];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read may come up short and end the loop, yet its bytes still count, so gcount
    // decides rather than the stream state.
    if (in.gcount() > 0)
      if (auto st = reader.feed(std::string_view(buf, static_cast<std::size_t>(in.gcount()))); !st) return st;
  }
  if (in.bad()) return unexpected(ErrorValue::io(IoError{std::error_code(EIO, std::system_category()), {}}));
  return {};
}

class Loader final : public IpListLoader {
 public:
  rt::Task<EvResult<std::shared_ptr<IpFilter>>> load(std::string url, rt::http::Client http) override {
    auto task = load_ip_list(std::move(url), std::move(http));
    auto set = co_await std::move(task);
    if (!set) co_return unexpected(std::move(set).error());
    co_return std::shared_ptr<IpFilter>(std::move(set).value());
  }
};

}  // namespace

rt::Task<EvResult<std::shared_ptr<IpRangeSet>>> load_ip_list(std::string url, rt::http::Client http) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return unexpected(ErrorValue::msg(parsed.error().message()).context("failed to parse URL"));
  IpListReader reader;
  if (parsed->scheme_id() == boost::urls::scheme::file) {
    const std::string host(parsed->encoded_host().decode());
    // Only local files: an empty host or localhost passes, any other is refused.
    if (!host.empty() && host != "localhost") co_return fail_msg("failed to convert file URL to path");
    const std::string path(parsed->encoded_path().decode());
    if (path.empty() || path.front() != '/') co_return fail_msg("failed to convert file URL to path");
    if (auto st = read_file_into(path, reader); !st) co_return unexpected(std::move(st).error());
    co_return reader.finish();
  }
  auto sink = std::make_shared<ListSink>(reader);
  auto request = rt::http::Request::get(url);
  request.sink = sink;
  auto send = http.send(std::move(request));
  auto sent = co_await std::move(send);
  // The sink's findings go first, so the HTTP status or the list's own error is reported instead
  // of the transfer's outcome.
  if (sink->failed_status) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(*sink->failed_status));
    co_return fail_msg(fmt::format("error fetching list: HTTP {} {}", *sink->failed_status, std::string_view(reason)));
  }
  if (sink->read_error) co_return unexpected(std::move(*sink->read_error));
  if (!sent) co_return unexpected(ErrorValue::from_rt(sent.error()).context("error fetching list"));
  if (!sent->is_success())
    co_return fail_msg(fmt::format("error fetching list: HTTP {} {}", sent->status,
                                   std::string_view(boost::beast::http::obsolete_reason(
                                       static_cast<boost::beast::http::status>(sent->status)))));
  co_return reader.finish();
}

std::shared_ptr<IpListLoader> ip_list_loader() { return std::make_shared<Loader>(); }

}  // namespace libpeerweave
