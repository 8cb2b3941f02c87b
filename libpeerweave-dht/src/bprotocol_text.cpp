// Text forms of the KRPC records for log lines: `Name { field: value, ... }`, ids in hexadecimal,
// byte strings as text when they are text and as a short summary when they are not.
#include <fmt/format.h>

#include <algorithm>

#include <rt/text.hpp>

#include "libpeerweave-core/error_value.hpp"
#include "libpeerweave-dht/bprotocol.hpp"

namespace libpeerweave::dht {

namespace {

// A present but empty string prints as "Some()", which keeps it apart from the "None" of an absent
// one.
std::string opt_bytes(const std::optional<std::string>& s) {
  return s ? "Some(" + byte_string_text(*s) + ")" : "None";
}

std::string opt_want(const std::optional<Want>& w) { return w ? "Some(" + to_string(*w) + ")" : "None"; }

// Each entry prints address first, as `addr=id`, the reverse of the order in which entries()
// yields the pair. A present list without entries gives "Some([])", an absent one "None".
std::string nodes_text(const std::optional<CompactNodeInfo>& n) {
  if (!n) return "None";
  std::string out = "Some([";
  bool first = true;
  for (const auto& [id, addr] : n->entries()) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}={}", to_string(addr), id.to_hex());
  }
  return out + "])";
}

}  // namespace

std::string to_string(Want w) {
  switch (w) {
    case Want::V4: return "V4";
    case Want::V6: return "V6";
    case Want::Both: return "Both";
    case Want::None: return "None";
  }
  // Reached when `w` holds a value outside the enumerators. The switch has no default, so a
  // compiler can warn when an enumerator is added without a case.
  return "None";
}

// The tests run from the most specific to the most general. Zero bytes are valid UTF-8, so the
// zero test has to come first or such a string would be quoted as text. The two bytes 80 01 are
// neither zero nor UTF-8 and give "<2 bytes, 0x8001>".
std::string byte_string_text(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; }))
    return fmt::format("<{} bytes, all zeroes>", bytes.size());
  if (rt::text::is_valid_utf8(bytes)) return quoted(bytes);
  // 20 bytes, the length of a node id, is the longest value written out, as 40 hex digits; from 21
  // bytes on, the length alone is printed so that a log line stays short.
  if (bytes.size() <= 20) return fmt::format("<{} bytes, 0x{}>", bytes.size(), libpeerweave::detail::to_hex(as_bytes(bytes)));
  return fmt::format("<{} bytes>", bytes.size());
}

// The description is a byte string off the wire and need not be valid text, hence
// byte_string_text. The doubled braces are fmt's escape for a literal brace.
std::string to_string(const ErrorDescription& e) {
  return fmt::format("ErrorDescription {{ code: {}, description: {} }}", e.code, byte_string_text(e.description));
}

std::string to_string(const Response& r) {
  std::string values = "None";
  if (r.values) {
    values = "Some([";
    // The separator goes before each value but the first, so an empty list ends up as "Some([])".
    for (std::size_t i = 0; i < r.values->size(); ++i) values += (i ? ", " : "") + to_string((*r.values)[i]);
    values += "])";
  }
  return fmt::format("Response {{ values: {}, id: {}, nodes: {}, nodes6: {}, token: {} }}", values, r.id.to_hex(),
                     nodes_text(r.nodes), nodes_text(r.nodes6), opt_bytes(r.token));
}

// The visitor picks the form at compile time. The last branch takes whatever alternative is left,
// so a type added to MessageKind would land there and either fail to compile for want of those
// fields or print as AnnouncePeer.
std::string to_string(const MessageKind& k) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ErrorDescription> || std::is_same_v<T, Response>) {
          return to_string(r);
        } else if constexpr (std::is_same_v<T, PingRequest>) {
          return fmt::format("PingRequest {{ id: {} }}", r.id.to_hex());
        } else if constexpr (std::is_same_v<T, FindNodeRequest>) {
          return fmt::format("FindNodeRequest {{ id: {}, target: {}, want: {} }}", r.id.to_hex(), r.target.to_hex(),
                             opt_want(r.want));
        } else if constexpr (std::is_same_v<T, GetPeersRequest>) {
          return fmt::format("GetPeersRequest {{ id: {}, info_hash: {}, want: {} }}", r.id.to_hex(),
                             r.info_hash.to_hex(), opt_want(r.want));
        } else {
          return fmt::format("AnnouncePeer {{ id: {}, implied_port: {}, info_hash: {}, port: {}, token: {} }}",
                             r.id.to_hex(), r.implied_port, r.info_hash.to_hex(), r.port, byte_string_text(r.token));
        }
      },
      k);
}

std::string to_string(const Message& m) {
  return fmt::format("Message {{ kind: {}, transaction_id: {}, version: {}, ip: {} }}", to_string(m.kind),
                     byte_string_text(m.transaction_id), opt_bytes(m.version),
                     m.ip ? "Some(" + to_string(*m.ip) + ")" : "None");
}

}  // namespace libpeerweave::dht
