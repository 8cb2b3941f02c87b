/*
 * Looks up headers by name, ignoring ASCII case, and fills in request bodies.
 */
#include <rt/http_message.hpp>
#include <rt/text.hpp>

namespace rt::http {

// The first match wins; the view points into the stored header, so it must not outlive it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items_)
    if (text::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : items_)
    if (text::ascii_iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

Request& Request::bytes(std::string data, std::string content_type) {
  body = std::move(data);
  // Adds without replacing: a Content-Type set earlier stays in the list.
  if (!content_type.empty()) headers.add("Content-Type", std::move(content_type));
  return *this;
}

}  // namespace rt::http
