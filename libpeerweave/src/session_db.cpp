/*
 * Turns the session database into compact JSON text and back. The writer appends to one string in
 * map order, so equal databases give equal bytes. The reader parses the text into a tree and then
 * walks it: read_fields matches members to field numbers and calls back for each known one, and
 * the callbacks check the kind and fill the record. A fault found in the walk carries a position
 * in the text, and it ends the read without a partial database.
 */
#include "session_db.hpp"

#include <fmt/format.h>

#include <algorithm>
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
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and pass for a control character.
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

// Reads a record's members in document order, as a streaming reader meets them: by key in an
// object (`read(i, value)` for the first `keys[i]`, a second one is a duplicate; unknown keys are
// skipped), or by position in an array of exactly N. Each value is read before the next member
// is looked at, so the first fault in the text is the one reported. Gives which fields came.
template <std::size_t N, class Read>
rt::Result<std::array<bool, N>> read_fields(std::string_view text, const Value& v, std::string_view record,
                                            const std::array<std::string_view, N>& keys, Read&& read) {
  std::array<bool, N> seen{};
  if (v.kind == Kind::array) {
    // Elements are read before the length is judged, so a bad element is reported ahead of a wrong
    // count. With N = 5 and three good elements, all three are read and then "invalid length 3" is
    // returned.
    for (std::size_t i = 0; i < std::min(N, v.array.size()); ++i) {
      if (auto st = read(i, v.array[i]); !st) return std::move(st).error();
      seen[i] = true;
    }
    if (v.array.size() != N)
      return failure_at(text, v.end, fmt::format("invalid length {}, expected {} with {} element{}", v.array.size(), record, N,
                                                 N == 1 ? "" : "s"));
    return seen;
  }
  if (v.kind != Kind::object) return failure_at(text, v.end, fmt::format("invalid type: {}, expected {}", json::kind_name(v), record));
  for (const auto& m : v.object) {
    const auto* at = std::find(keys.begin(), keys.end(), std::string_view(m.key));
    if (at == keys.end()) continue;
    const auto i = static_cast<std::size_t>(at - keys.begin());
    if (seen[i]) return failure_at(text, m.key_end, fmt::format("duplicate field `{}`", m.key));
    if (auto st = read(i, m.value); !st) return std::move(st).error();
    seen[i] = true;
  }
  return seen;
}

rt::Result<std::uint64_t> read_id(std::string_view text, const json::Member& m) {
  const std::string_view key = m.key;
  std::uint64_t id = 0;
  // "0" is a valid id but "07" is not, so each id has a single spelling and "7" and "07" cannot
  // both stand for 7.
  const bool leading_zero = key.size() > 1 && key[0] == '0';
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  // from_chars accepts no sign or space for an unsigned number and stops at the first other
  // character. "12a" therefore leaves `end` short of the key's end, and 18446744073709551616, one
  // past the 64-bit range, sets `ec`.
  if (key.empty() || leading_zero || ec != std::errc() || end != key.data() + key.size())
    return failure_at(text, m.key_end, fmt::format("invalid torrent id \"{}\", expected a decimal number", key));
  return id;
}

// Builds one record by giving read_fields a callback that checks and stores a field by its number.
// The record is returned only when each required field has been seen.
rt::Result<SessionDbRecord> read_record(std::string_view text, const Value& v) {
  // The position of a name is its case number in `read` below and its place in the array form of a
  // record, so the two must be changed together.
  static constexpr std::array<std::string_view, 5> kNames{"info_hash", "trackers", "output_folder", "only_files", "is_paused"};
  auto wrong_type = [&](const Value& x, std::string_view expected) {
    return failure_at(text, x.end, fmt::format("invalid type: {}, expected {}", json::kind_name(x), expected));
  };
  SessionDbRecord r;
  auto read = [&](std::size_t i, const Value& x) -> rt::Status {
    switch (i) {
      case 0: {
        if (x.kind != Kind::string) return wrong_type(x, "40 hexadecimal digits");
        auto hash = InfoHash::from_hex(x.string);
        if (!hash) return failure_at(text, x.end, fmt::format("invalid info hash \"{}\", expected 40 hexadecimal digits", x.string));
        r.info_hash = *hash;
        return {};
      }
      case 1:
        if (x.kind != Kind::array) return wrong_type(x, "a sequence");
        for (const auto& t : x.array) {
          if (t.kind != Kind::string) return wrong_type(t, "a string");
          // A set: a tracker listed twice is kept once, and the order in the file is lost.
          r.trackers.insert(t.string);
        }
        return {};
      case 2:
        if (x.kind != Kind::string) return wrong_type(x, "a string");
        r.output_folder = x.string;
        return {};
      case 3: {
        // Null leaves only_files unset, the same as leaving the member out, and means every file.
        // An empty array is different: it sets an empty list.
        if (x.kind == Kind::null) return {};
        if (x.kind != Kind::array) return wrong_type(x, "a sequence");
        std::vector<std::uint64_t> files;
        for (const auto& f : x.array) {
          if (f.kind != Kind::unsigned_int) return wrong_type(f, "u64");
          files.push_back(f.unsigned_int);
        }
        r.only_files = std::move(files);
        return {};
      }
      default:
        if (x.kind != Kind::boolean) return wrong_type(x, "a boolean");
        r.is_paused = x.boolean;
        return {};
    }
  };
  auto seen = read_fields<5>(text, v, "struct SerializedTorrent", kNames, read);
  if (!seen) return std::move(seen).error();
  // Checked once the record has ended; "only_files" may be left out.
  for (std::size_t i : {0, 1, 2, 4})
    if (!(*seen)[i]) return failure_at(text, v.end, fmt::format("missing field `{}`", kNames[i]));
  return r;
}

// The records of the database's "torrents" member, read as they come; a repeated id: the later
// record wins.
rt::Result<SessionDb> read_torrents(std::string_view text, const Value& root) {
  SessionDb db;
  auto read = [&](std::size_t, const Value& t) -> rt::Status {
    if (t.kind != Kind::object) return failure_at(text, t.end, fmt::format("invalid type: {}, expected a map", json::kind_name(t)));
    for (const auto& m : t.object) {
      auto id = read_id(text, m);
      if (!id) return std::move(id).error();
      auto r = read_record(text, m.value);
      if (!r) return std::move(r).error();
      db[*id] = std::move(*r);
    }
    return {};
  };
  // The root goes through read_fields too, so an array with the map as its one element is accepted
  // like the object form.
  auto seen = read_fields<1>(text, root, "struct SerializedSessionDatabase", {"torrents"}, read);
  if (!seen) return std::move(seen).error();
  if (!(*seen)[0]) return failure_at(text, root.end, "missing field `torrents`");
  return db;
}

}  // namespace

// Builds the whole text in memory and gives it out only when each record could be written; one
// folder that is not UTF-8 fails the call with no partial text.
rt::Result<std::string> write_session_db(const SessionDb& db) {
  std::string out = "{\"torrents\":{";
  bool first = true;
  for (const auto& [id, r] : db) {
    if (!rt::text::is_valid_utf8(r.output_folder)) return rt::fail("path contains invalid UTF-8 characters");
    if (!first) out += ',';
    first = false;
    // The id is quoted because JSON object keys are strings; read_id turns it back into a number.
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
    // Keeps "no selection" (null) apart from "nothing selected" ([]), as the reader does.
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
  // The text has to parse as a whole, within the depth limit, before a field is looked at.
  auto root = json::parse(text, kMaxDepth);
  if (!root) return std::move(root).error();
  return read_torrents(text, *root);
}

}  // namespace libpeerweave
