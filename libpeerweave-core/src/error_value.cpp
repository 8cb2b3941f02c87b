/*
 * Holds an error as context links, outermost first, above a root of any type that can give its
 * text and its causes. chain flattens these into one list, which the one-line and multi-line forms
 * and has_link work from.
 */
#include "libpeerweave-core/error_value.hpp"

#include <algorithm>

namespace libpeerweave {

namespace {
struct Message {
  std::string m;
  std::string text() const { return m; }
};
}  // namespace

// An explicit message wins. System codes get their number appended, while other categories, such
// as a library's own, give only their message.
std::string IoError::text() const {
  if (!message.empty()) return message;
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return fmt::format("{} (os error {})", code.message(), code.value());
  return code.message();
}

ErrorValue ErrorValue::msg(std::string message) { return from(Message{std::move(message)}); }
ErrorValue ErrorValue::io(IoError e) { return from(std::move(e)); }

namespace {
// Keeps a copy of the rt::Error and lists its cause chain from the nearest cause to the deepest,
// without the top message, which text gives.
struct RtRoot {
  rt::Error e;
  std::string text() const { return e.message; }
  std::vector<std::string> causes() const {
    std::vector<std::string> out;
    for (const rt::Error* c = e.cause.get(); c != nullptr; c = c->cause.get()) out.push_back(c->message);
    return out;
  }
};
}  // namespace

ErrorValue ErrorValue::from_rt(const rt::Error& e) { return from(RtRoot{e}); }

// Adding "b" and then "a" gives the chain a, b, root. It consumes the object, so use the returned
// value.
ErrorValue ErrorValue::context(std::string link) && {
  links_.insert(links_.begin(), std::move(link));
  return std::move(*this);
}

// Never empty, since the root's text is always added; the callers that use front rely on this.
std::vector<std::string> ErrorValue::chain() const {
  std::vector<std::string> out = links_;
  out.push_back(root_->text(false));
  auto more = root_->causes();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::string ErrorValue::plain() const { return links_.empty() ? root_->text(false) : links_.front(); }

std::string ErrorValue::one_line() const {
  // The first element in its own one-line form, then the rest of the walk: a root that carries an
  // error value shows that value's causes twice, as the kinds that embed their error do.
  auto c = chain();
  // With links present the root is not first and keeps its plain text.
  if (links_.empty()) c.front() = root_->text(true);
  std::string out;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i) out += ": ";
    out += c[i];
  }
  return out;
}

std::string ErrorValue::multi_line() const {
  auto c = chain();
  std::string out = c.front();
  if (c.size() == 2) {
    out += "\n\nCaused by:\n    " + c[1];
  } else if (c.size() > 2) {
    out += "\n\nCaused by:";
    // Numbering starts at 0 with the first cause, right-aligned to five columns. A single cause,
    // handled above, gets no number.
    for (std::size_t i = 1; i < c.size(); ++i) out += fmt::format("\n{:>5}: {}", i - 1, c[i]);
  }
  return out;
}

// Matches one whole element, not a part of it.
bool ErrorValue::has_link(std::string_view text) const {
  auto c = chain();
  return std::find(c.begin(), c.end(), text) != c.end();
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  return out + "\"";
}

}  // namespace libpeerweave
