/*
 * Decides which URLs may be downloaded, streams a reply into a file, and checks files by first
 * bytes, size and SHA-256. `download_to_file` tests the URL, then hands a `FileSink` to the
 * redirect walk, which feeds it the body; afterwards it picks the error to report or finishes the
 * file. It does not check the contents, so callers must pass the finished file to the verify
 * functions before using it. The digest text goes through `parse_sha256_hex`, so comparisons are
 * between lower-case strings.
 */
#include "updater/download_checks.hpp"

#include "updater/redirect_walk.hpp"
#include "updater/release_manifest.hpp"

#include <rt/clock.hpp>
#include <rt/text.hpp>
#include <rt/time.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace velmora_anime {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 256 * 1024;

// `unique_ptr` calls this only for a non-null pointer. The result of `fclose` is dropped, which is
// why `finish` flushes first and looks for errors there.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Writes a 2xx body to the target file, opened only once the reply's head says it succeeded.
class FileSink final : public rt::http::BodySink {
 public:
  FileSink(fs::path target, bool append, uint64_t base, uint64_t total, DownloadProgress progress,
           std::shared_ptr<rt::Clock> clock)
      : target_(std::move(target)), append_(append), base_(base), total_(total), progress_(std::move(progress)),
        clock_(std::move(clock)), buffer_(kBlock) {
    last_report_ = clock_->now() - std::chrono::milliseconds(100);  // the first chunk reports at once
  }

  rt::Status on_head(int, const rt::http::Headers&) override {
    std::error_code ec;
    // An error here is ignored because the `fopen` that follows fails too and reports it.
    fs::create_directories(target_.parent_path(), ec);
    // Appending keeps the parts already joined; otherwise a leftover file is emptied.
    file_.reset(std::fopen(target_.c_str(), append_ ? "ab" : "wb"));
    if (!file_) return own(fmt::format("File open failed: {}", std::strerror(errno)));
    // Has to come before the first write, since a stream's buffer can't be changed once it has
    // been used.
    std::setvbuf(file_.get(), buffer_.data(), _IOFBF, buffer_.size());
    return {};
  }

  rt::Status on_data(std::string_view chunk) override {
    if (std::fwrite(chunk.data(), 1, chunk.size(), file_.get()) != chunk.size())
      return own(fmt::format("Write error: {}", std::strerror(errno)));
    count_ += chunk.size();
    // `base_` makes all parts of one download share the limit: with 400 MiB already there, this
    // part may add 112 MiB. Exactly 512 MiB still passes.
    if (base_ + count_ > kDownloadSizeCap) return own("Download exceeds size limit");
    const rt::Instant now = clock_->now();
    if (now - last_report_ >= std::chrono::milliseconds(50)) {
      last_report_ = now;
      if (progress_) progress_(base_ + count_, total_);
    }
    return {};
  }

  // Flushes and closes the file; the body had ended.
  rt::Status finish() {
    if (!file_) return own("File open failed: no reply body");
    // Writes that `fwrite` had only buffered can fail here, for example on a full disk.
    if (std::fflush(file_.get()) != 0) return rt::fail(std::strerror(errno));
    file_.reset();
    // Not held to the 50 ms spacing, so the last bytes are reported even when they came right
    // after another report.
    if (progress_) progress_(base_ + count_, total_);
    return {};
  }
  void close() { file_.reset(); }

  uint64_t count() const { return count_; }
  // An error this sink raised, which ends the transfer and is reported unchanged.
  const std::optional<std::string>& own_error() const { return own_error_; }

 private:
  rt::Status own(std::string text) {
    // Kept aside so that `download_to_file` can return this text as it is, without a network
    // error's prefix.
    own_error_ = text;
    return rt::fail(std::move(text));
  }

  fs::path target_;
  bool append_;
  uint64_t base_, total_;
  DownloadProgress progress_;
  std::shared_ptr<rt::Clock> clock_;
  std::vector<char> buffer_;  // outlives file_ (declared first, destroyed last)
  File file_;
  uint64_t count_ = 0;
  rt::Instant last_report_;
  std::optional<std::string> own_error_;
};

}  // namespace

bool is_trusted_download_url(std::string_view text) {
  // Needs a full URI with a scheme; a relative reference does not parse and is refused.
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  if (!rt::text::ascii_iequals(u->scheme(), "https")) return false;
  if (u->has_userinfo()) return false;
  if (u->has_port() && !u->port().empty() && u->port_number() != 443) return false;
  // Refuses IP addresses, leaving only names for the comparison below, which takes the whole host,
  // so a subdomain does not match.
  if (u->host_type() != boost::urls::host_type::name) return false;
  return rt::text::ascii_iequals(u->host_name(), kReleaseHost);
}

std::string hex_digest_text(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0xAF becomes "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string> parse_sha256_hex(std::string_view text) {
  std::string s(rt::text::trim(text));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Counted after trimming, so a trailing newline does no harm; 64 digits are the 32 bytes of a
  // SHA-256.
  if (s.size() != 64) return std::nullopt;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return s;
}

rt::Status verify_file_digest(const fs::path& path, std::string_view digest, uint64_t expected_size) {
  auto expected = parse_sha256_hex(digest);
  if (!expected) return rt::fail("manifest sha256 is malformed");
  if (expected_size != 0) {
    std::error_code ec;
    uint64_t got = fs::file_size(path, ec);
    // `expected_size` is not 0 here, so an unreadable size always ends as a mismatch with "got 0".
    if (ec) got = 0;
    if (got != expected_size) return rt::fail(fmt::format("size mismatch: got {}, expected {}", got, expected_size));
  }
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return rt::fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> block(kBlock);
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), f.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), n);
    // A short read means end of file or an error, and only `ferror` tells them apart. A file of
    // exactly 512 KiB takes a third read that returns 0 bytes.
    if (n < block.size()) {
      if (std::ferror(f.get())) return rt::fail(fmt::format("read: {}", std::strerror(errno)));
      break;
    }
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  const std::string got = hex_digest_text(std::span<const uint8_t>(md, len));
  if (got != *expected) return rt::fail(fmt::format("sha256 mismatch: got {}, expected {}", got, *expected));
  return {};
}

bool file_has_magic(const fs::path& path, std::string_view magic) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  std::string head(magic.size(), '\0');
  return std::fread(head.data(), 1, head.size(), f.get()) == head.size() && head == magic;
}

rt::Status verify_downloaded_exe(const fs::path& path, std::string_view digest, uint64_t expected_size) {
  // Comes first because it reads only a few bytes and gives a clearer reason than a digest
  // mismatch when the reply was, say, a web page.
  if (!file_has_magic(path, kExecutableMagic)) return rt::fail("download is not a Linux executable");
  return verify_file_digest(path, digest, expected_size);
}

rt::Task<rt::Result<uint64_t>> download_to_file(rt::http::Client client, std::string url, fs::path target, bool append,
                                                uint64_t base, uint64_t total, DownloadProgress progress) {
  if (!is_trusted_download_url(url)) co_return rt::fail(fmt::format("Refusing untrusted download URL: {}", url));
  auto ex = co_await boost::asio::this_coro::executor;
  auto sink = std::make_shared<FileSink>(std::move(target), append, base, total, std::move(progress),
                                         rt::shared_clock_for(ex));
  // Lives in this coroutine's frame across the await; its `success_head` later tells a broken body
  // from a request that got no successful reply.
  HopState hop;
  auto status = co_await walk_trusted_redirects(std::move(client), url, sink, hop);
  if (!status) {
    sink->close();
    // The sink's own error goes first: a full disk or the size limit also breaks off the transfer,
    // and would otherwise be reported as a read error.
    if (sink->own_error()) co_return rt::fail(*sink->own_error());
    if (hop.success_head) co_return rt::fail(fmt::format("Read error: {}", status.error().message));
    co_return rt::fail(fmt::format("Download failed ({}): {}", url, status.error().message));
  }
  if (*status < 200 || *status > 299) co_return rt::fail(fmt::format("HTTP {} downloading {}", *status, url));
  if (auto st = sink->finish(); !st) co_return std::move(st).error();
  // Leaves `base` out, unlike the progress reports, so a caller joining parts adds this to its
  // running base.
  co_return sink->count();
}

}  // namespace velmora_anime
