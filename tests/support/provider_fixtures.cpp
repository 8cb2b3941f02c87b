/*
 * Builds replies for tests and picks them by one query value. The route handler decodes that value
 * from the request target, records it, then answers with the reply set for it or the fallback.
 * Tests set replies and read the record under the same mutex, so both may happen while requests
 * arrive.
 */
#include "support/provider_fixtures.hpp"

#include <cctype>
#include <stdexcept>
#include <utility>

namespace test_support {

std::string query_value(const RecordedRequest& request, std::string_view key) {
  const auto q = request.target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(request.target).substr(q + 1);
  // Pairs are split before decoding, so an encoded "&" stays inside its value; the first pair with
  // a matching key wins.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // "a%20b" gives "a b"; a "%" without two hex digits after it is kept literally.
      if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(raw[i]);
      }
    }
    return out;
  }
  return {};
}

Reply stalled() {
  Reply r;
  r.stall = true;
  return r;
}

Reply failing(unsigned status) { return Reply::with_status(status, "service unavailable"); }

Reply garbage(std::string content_type) {
  return Reply::text("\x01\xff{\"data\": [<", std::move(content_type));
}

KeyedFixture::KeyedFixture(std::string path, std::string key, Reply fallback)
    : key_(std::move(key)), fallback_(std::move(fallback)) {
  server_.route(std::move(path), [this](const RecordedRequest& r) { return answer(r); });
}

// A second call for the same value replaces its reply for later requests.
void KeyedFixture::on(const std::string& value, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[value] = std::move(reply);
}

std::size_t KeyedFixture::hits(const std::string& value) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& v : seen_) n += v == value;
  return n;
}

std::vector<std::string> KeyedFixture::values() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

Reply KeyedFixture::answer(const RecordedRequest& request) {
  std::string value = query_value(request, key_);
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so requests that get the fallback count too; an absent key is
  // recorded as an empty value.
  seen_.push_back(value);
  auto it = replies_.find(value);
  return it != replies_.end() ? it->second : fallback_;
}

}  // namespace test_support
