#include "session_db.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "libpeerweave-core/strict_json.hpp"
#include "rt/text.hpp"

namespace libpeerweave {

namespace {

using json::Value;
using Kind = Value::Kind;

// Arrays and objects may nest 127 deep; the 128th level is refused.
constexpr std::size_t kMaxDepth = 127;

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else out += c;
    }
  }
  out += '"';
}

// A failure where the reader stood after `offset` bytes of the file.
rt::Error failure_at(std::string_view text, std::size_t offset, std::string message) {
  return rt::Error(message + json::position_text(text, offset));
}

// The members a record reads, by key in an object or by position in an array of exactly N.
template <std::size_t N>
rt::Result<std::array<const Value*, N>> fields(std::string_view text, const Value& v, std::string_view record,
                                                const std::array<std::string_view, N>& keys) {
  std::array<const Value*, N> out{};
  if (v.kind == Kind::array) {
    if (v.array.size() != N)
      return failure_at(text, v.end, fmt::format("invalid length {}, expected {} with {} element{}", v.array.size(), record, N,
                                                 N == 1 ? "" : "s"));
    for (std::size_t i = 0; i < N; ++i) out[i] = &v.array[i];
    return out;
  }
  if (v.kind != Kind::object) return failure_at(text, v.end, fmt::format("invalid type: {}, expected {}", json::kind_name(v), record));
  for (std::size_t m = 0; m < v.object.size(); ++m) {
    const auto& key = v.object[m].key;
    for (std::size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      if (out[i] != nullptr) return failure_at(text, v.object[m].key_end, fmt::format("duplicate field `{}`", key));
      out[i] = &v.object[m].value;
    }
  }
  return out;
}

rt::Result<std::uint64_t> read_id(std::string_view text, const json::Member& m) {
  const std::string_view key = m.key;
  std::uint64_t id = 0;
  const bool leading_zero = key.size() > 1 && key[0] == '0';
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (key.empty() || leading_zero || ec != std::errc() || end != key.data() + key.size())
    return failure_at(text, m.key_end, fmt::format("invalid torrent id \"{}\", expected a decimal number", key));
  return id;
}

rt::Result<SessionDbRecord> read_record(std::string_view text, const Value& v) {
  auto f = fields<5>(text, v, "struct SerializedTorrent", {"info_hash", "trackers", "output_folder", "only_files", "is_paused"});
  if (!f) return std::move(f).error();
  for (std::size_t i : {0, 1, 2, 4}) {
    static constexpr std::array<std::string_view, 5> kNames{"info_hash", "trackers", "output_folder", "only_files",
                                                             "is_paused"};
    if ((*f)[i] == nullptr) return failure_at(text, v.end, fmt::format("missing field `{}`", kNames[i]));
  }
  const Value& ih = *(*f)[0];
  const Value& trackers = *(*f)[1];
  const Value& folder = *(*f)[2];
  const Value* only = (*f)[3];
  const Value& paused = *(*f)[4];
  auto wrong_type = [&](const Value& x, std::string_view expected) {
    return failure_at(text, x.end, fmt::format("invalid type: {}, expected {}", json::kind_name(x), expected));
  };
  SessionDbRecord r;
  if (ih.kind != Kind::string) return wrong_type(ih, "40 hexadecimal digits");
  auto hash = InfoHash::from_hex(ih.string);
  if (!hash) return failure_at(text, ih.end, fmt::format("invalid info hash \"{}\", expected 40 hexadecimal digits", ih.string));
  r.info_hash = *hash;
  if (trackers.kind != Kind::array) return wrong_type(trackers, "a sequence");
  for (const auto& t : trackers.array) {
    if (t.kind != Kind::string) return wrong_type(t, "a string");
    r.trackers.insert(t.string);
  }
  if (folder.kind != Kind::string) return wrong_type(folder, "a string");
  r.output_folder = folder.string;
  if (only != nullptr && only->kind != Kind::null) {
    if (only->kind != Kind::array) return wrong_type(*only, "a sequence");
    std::vector<std::uint64_t> files;
    for (const auto& i : only->array) {
      if (i.kind != Kind::unsigned_int) return wrong_type(i, "u64");
      files.push_back(i.unsigned_int);
    }
    r.only_files = std::move(files);
  }
  if (paused.kind != Kind::boolean) return wrong_type(paused, "a boolean");
  r.is_paused = paused.boolean;
  return r;
}

// The "torrents" member of the database, or why there is none.
rt::Result<const Value*> torrents_of(std::string_view text, const Value& root) {
  auto f = fields<1>(text, root, "struct SerializedSessionDatabase", {"torrents"});
  if (!f) return std::move(f).error();
  if ((*f)[0] == nullptr) return failure_at(text, root.end, "missing field `torrents`");
  const Value* t = (*f)[0];
  if (t->kind != Kind::object) return failure_at(text, t->end, fmt::format("invalid type: {}, expected a map", json::kind_name(*t)));
  return t;
}

}  // namespace

rt::Result<std::string> write_session_db(const SessionDb& db) {
  std::string out = "{\"torrents\":{";
  bool first = true;
  for (const auto& [id, r] : db) {
    if (!rt::text::is_valid_utf8(r.output_folder)) return rt::fail("path contains invalid UTF-8 characters");
    if (!first) out += ',';
    first = false;
    out += fmt::format("\"{}\":{{\"info_hash\":\"{}\",\"trackers\":[", id, r.info_hash.to_hex());
    bool first_tracker = true;
    for (const auto& t : r.trackers) {
      if (!first_tracker) out += ',';
      first_tracker = false;
      append_string(out, t);
    }
    out += "],\"output_folder\":";
    append_string(out, r.output_folder);
    out += ",\"only_files\":";
    if (!r.only_files) {
      out += "null";
    } else {
      out += '[';
      for (std::size_t i = 0; i < r.only_files->size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string((*r.only_files)[i]);
      }
      out += ']';
    }
    out += r.is_paused ? ",\"is_paused\":true}" : ",\"is_paused\":false}";
  }
  out += "}}";
  return out;
}

rt::Result<SessionDb> read_session_db(std::string_view text) {
  auto root = json::parse(text, kMaxDepth);
  if (!root) return std::move(root).error();
  auto torrents = torrents_of(text, *root);
  if (!torrents) return std::move(torrents).error();
  SessionDb db;
  for (const auto& m : (*torrents)->object) {
    auto id = read_id(text, m);
    if (!id) return std::move(id).error();
    auto r = read_record(text, m.value);
    if (!r) return std::move(r).error();
    db[*id] = std::move(*r);  // a repeated id: the later record wins
  }
  return db;
}

SalvagedSessionDb salvage_session_db(std::string_view text) {
  SalvagedSessionDb out;
  if (auto whole = read_session_db(text)) {
    out.db = std::move(*whole);
    return out;
  } else {
    out.problem = whole.error().message;
  }
  std::string syntax;
  const Value root = json::parse_prefix(text, kMaxDepth, syntax);
  auto torrents = torrents_of(text, root);
  if (!torrents) return out;
  for (const auto& m : (*torrents)->object) {
    auto id = read_id(text, m);
    auto r = id ? read_record(text, m.value) : rt::Result<SessionDbRecord>(std::move(id).error());
    if (r) out.db[*id] = std::move(*r);
  }
  return out;
}

}  // namespace libpeerweave
