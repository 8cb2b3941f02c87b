// The state file's document: a strict reader (records as objects or arrays of their read fields,
// no repeated keys, integers in range) and a compact streaming writer.
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>

#include "libpeerweave-dht/persistence.hpp"
#include "libpeerweave-core/strict_json.hpp"

namespace libpeerweave::dht {

namespace {

using json::Value;
using JsonKind = Value::Kind;

// The fields a record reads, found by key in an object or by position in an array.
template <std::size_t N>
rt::Result<std::array<const Value*, N>> fields(const Value& v, std::string_view record,
                                                const std::array<std::string_view, N>& keys) {
  // An entry stays null when the object lacks its key; the caller passes it to required or treats
  // it as optional. The pointers lead into v, so v must outlive the result.
  std::array<const Value*, N> out{};
  if (v.kind == JsonKind::array) {
    // As an array, a record must have exactly N elements in the order of keys. There is no room
    // for the additional fields that an object may carry.
    if (v.array.size() != N)
      return rt::fail(fmt::format("invalid length {}, expected {} with {} element{}", v.array.size(), record, N,
                                  N == 1 ? "" : "s"));
    for (std::size_t i = 0; i < N; ++i) out[i] = &v.array[i];
    return out;
  }
  if (v.kind != JsonKind::object) return rt::fail(fmt::format("invalid type: {}, expected {}", json::kind_name(v), record));
  for (std::size_t m = 0; m < v.object.size(); ++m) {
    const auto& key = v.object[m].key;
    // Each key is compared with all earlier ones, read or not, so a repeated key fails even if its
    // value is of no use here.
    for (std::size_t p = 0; p < m; ++p)
      if (v.object[p].key == key) return rt::fail(fmt::format("duplicate field `{}`", key));
    // A key that matches no name is skipped without an error. This is how status, last_refreshed
    // and peers_len, which the writer adds, pass the reader.
    for (std::size_t i = 0; i < N; ++i)
      if (key == keys[i]) out[i] = &v.object[m].value;
  }
  return out;
}

// Turns the null that fields leaves for an absent key into an error; it must run before the
// pointer is dereferenced.
rt::Status required(const Value* v, std::string_view key) {
  if (v == nullptr) return rt::fail(fmt::format("missing field `{}`", key));
  return {};
}

// The limit is inclusive: with 255 the value 255 passes and 256 fails. The callers rely on this
// when they cast to a narrower type.
rt::Result<std::uint64_t> read_uint(const Value& v, std::uint64_t max, std::string_view what) {
  if (v.kind != JsonKind::unsigned_int) return rt::fail(fmt::format("invalid type: {}, expected {}", json::kind_name(v), what));
  if (v.unsigned_int > max) return rt::fail(fmt::format("invalid value: {}, expected {}", v.unsigned_int, what));
  return v.unsigned_int;
}

rt::Result<NodeId> state_file_read_id(const Value& v) {
  if (v.kind != JsonKind::string) return rt::fail(fmt::format("invalid type: {}, expected 40 hexadecimal digits", json::kind_name(v)));
  auto id = NodeId::from_hex(v.string);
  if (!id) return rt::fail(fmt::format("invalid id \"{}\", expected 40 hexadecimal digits", v.string));
  return *id;
}

rt::Result<SocketAddr> read_addr(const Value& v) {
  if (v.kind != JsonKind::string) return rt::fail(fmt::format("invalid type: {}, expected a socket address", json::kind_name(v)));
  auto a = parse_socket_addr(v.string);
  if (!a) return rt::fail(fmt::format("invalid socket address \"{}\"", v.string));
  return *a;
}

// Returns the error of expr from the enclosing function or declares var with its value. It expands
// to several statements and also declares a second name ending in _r, so it cannot be the sole
// body of an unbraced if or for, and var must be new in its scope.
#define TRY_ASSIGN(var, expr)                        \
  auto var##_r = (expr);                             \
  if (!var##_r) return std::move(var##_r).error();   \
  auto var = std::move(*var##_r)

// Only the id and the address are restored. With no times and no errors, routing_table_node_status
// reports such a node as Unknown, whatever status the file gives.
rt::Result<RoutingTableNode> read_node(const Value& v) {
  TRY_ASSIGN(f, fields<2>(v, "struct RoutingTableNode", {"id", "addr"}));
  if (auto st = required(f[0], "id"); !st) return st.error();
  if (auto st = required(f[1], "addr"); !st) return st.error();
  TRY_ASSIGN(id, state_file_read_id(*f[0]));
  TRY_ASSIGN(addr, read_addr(*f[1]));
  return RoutingTableNode{id, addr, std::nullopt, std::nullopt, std::nullopt, 0};
}

rt::Result<BucketTreeNodeData> read_node_data(const Value& v, rt::Instant now) {
  // The variant is the single key of an object, as in {"LeftRight":[1,2]}; no key or a second key
  // is an error.
  if (v.kind != JsonKind::object || v.object.size() != 1)
    return rt::fail(fmt::format("invalid type: {}, expected enum BucketTreeNodeData", json::kind_name(v)));
  const auto& variant = v.object.front().key;
  const Value& content = v.object.front().value;
  if (variant == "Leaf") {
    TRY_ASSIGN(f, fields<1>(content, "struct Tmp", {"nodes"}));
    if (auto st = required(f[0], "nodes"); !st) return st.error();
    if (f[0]->kind != JsonKind::array)
      return rt::fail(fmt::format("invalid type: {}, expected a sequence", json::kind_name(*f[0])));
    // The saved last_refreshed is not read; a restored leaf counts as refreshed at now.
    Leaf leaf{{}, now};
    for (const auto& n : f[0]->array) {
      TRY_ASSIGN(node, read_node(n));
      leaf.nodes.push_back(std::move(node));
    }
    return BucketTreeNodeData(std::move(leaf));
  }
  if (variant == "LeftRight") {
    constexpr std::string_view expected = "tuple variant BucketTreeNodeData::LeftRight";
    if (content.kind != JsonKind::array)
      return rt::fail(fmt::format("invalid type: {}, expected {}", json::kind_name(content), expected));
    if (content.array.size() != 2)
      return rt::fail(fmt::format("invalid length {}, expected {} with 2 elements", content.array.size(), expected));
    // Only the integer range is checked here. The buckets are still being read, so whether both
    // indexes exist and form a tree is left to routing_table_validate.
    TRY_ASSIGN(l, read_uint(content.array[0], UINT32_MAX, "an index"));
    TRY_ASSIGN(r, read_uint(content.array[1], UINT32_MAX, "an index"));
    return BucketTreeNodeData(LeftRight{static_cast<std::size_t>(l), static_cast<std::size_t>(r)});
  }
  return rt::fail(fmt::format("unknown variant `{}`, expected `Leaf` or `LeftRight`", variant));
}

rt::Result<BucketTreeNode> read_bucket(const Value& v, rt::Instant now) {
  TRY_ASSIGN(f, fields<4>(v, "struct BucketTreeNode", {"bits", "start", "end_inclusive", "data"}));
  // Goes through the keys in order, so the error names the first one that is missing.
  for (std::size_t i = 0; i < 4; ++i)
    if (auto st = required(f[i], std::array<std::string_view, 4>{"bits", "start", "end_inclusive", "data"}[i]); !st)
      return st.error();
  // Values above 160 still pass here; routing_table_validate turns them down by asking for 160 at
  // the root and one less per level.
  TRY_ASSIGN(bits, read_uint(*f[0], 255, "u8"));
  TRY_ASSIGN(start, state_file_read_id(*f[1]));
  TRY_ASSIGN(end, state_file_read_id(*f[2]));
  TRY_ASSIGN(data, read_node_data(*f[3], now));
  return BucketTreeNode{static_cast<std::uint8_t>(bits), start, end, std::move(data)};
}

// Checks the form of the document but not whether its parts agree. Callers must run
// routing_table_validate on the result before using the tree.
rt::Result<RoutingTable> read_table(const Value& v, rt::Instant now) {
  TRY_ASSIGN(f, fields<3>(v, "struct RoutingTable", {"id", "size", "buckets"}));
  if (auto st = required(f[0], "id"); !st) return st.error();
  if (auto st = required(f[1], "size"); !st) return st.error();
  if (auto st = required(f[2], "buckets"); !st) return st.error();
  RoutingTable t;
  TRY_ASSIGN(id, state_file_read_id(*f[0]));
  TRY_ASSIGN(size, read_uint(*f[1], UINT64_MAX, "u64"));
  t.id = id;
  t.size = size;
  TRY_ASSIGN(b, fields<3>(*f[2], "struct BucketTree", {"data", "size", "max_size"}));
  if (auto st = required(b[0], "data"); !st) return st.error();
  if (auto st = required(b[1], "size"); !st) return st.error();
  if (auto st = required(b[2], "max_size"); !st) return st.error();
  if (b[0]->kind != JsonKind::array) return rt::fail(fmt::format("invalid type: {}, expected a sequence", json::kind_name(*b[0])));
  // The order of the array is kept, because LeftRight entries name their children by position in
  // it.
  for (const auto& n : b[0]->array) {
    TRY_ASSIGN(bucket, read_bucket(n, now));
    t.buckets.data.push_back(std::move(bucket));
  }
  // Taken as written and not counted from the leaves; routing_table_validate compares it with the
  // real number of nodes.
  TRY_ASSIGN(bsize, read_uint(*b[1], UINT64_MAX, "u64"));
  TRY_ASSIGN(max_size, read_uint(*b[2], UINT64_MAX, "u64"));
  t.buckets.size = bsize;
  t.buckets.max_size = max_size;
  return t;
}

rt::Result<StoredToken> read_token(const Value& v) {
  TRY_ASSIGN(f, fields<3>(v, "struct StoredToken", {"token", "node_id", "addr"}));
  if (auto st = required(f[0], "token"); !st) return st.error();
  if (auto st = required(f[1], "node_id"); !st) return st.error();
  if (auto st = required(f[2], "addr"); !st) return st.error();
  StoredToken t;
  // An array of three is reported as "invalid length 3", and a value of another type by its kind.
  if (f[0]->kind != JsonKind::array || f[0]->array.size() != 4)
    return rt::fail(fmt::format("invalid {}, expected an array of length 4",
                                f[0]->kind == JsonKind::array ? fmt::format("length {}", f[0]->array.size())
                                                          : std::string(json::kind_name(*f[0]))));
  for (std::size_t i = 0; i < 4; ++i) {
    TRY_ASSIGN(b, read_uint(f[0]->array[i], 255, "u8"));
    t.token[i] = static_cast<std::uint8_t>(b);
  }
  TRY_ASSIGN(id, state_file_read_id(*f[1]));
  TRY_ASSIGN(addr, read_addr(*f[2]));
  t.node_id = id;
  t.addr = addr;
  return t;
}

rt::Result<StoredPeer> read_peer(const Value& v) {
  TRY_ASSIGN(f, fields<2>(v, "struct StoredPeer", {"addr", "time"}));
  if (auto st = required(f[0], "addr"); !st) return st.error();
  if (auto st = required(f[1], "time"); !st) return st.error();
  TRY_ASSIGN(addr, read_addr(*f[0]));
  if (f[1]->kind != JsonKind::string) return rt::fail(fmt::format("invalid type: {}, expected a date-time", json::kind_name(*f[1])));
  auto time = parse_rfc3339(f[1]->string);
  if (!time) return rt::fail(fmt::format("invalid date-time \"{}\"", f[1]->string));
  return StoredPeer{addr, *time};
}

// Creates the store with the saved id and then replaces its limits with the saved ones. A single
// malformed token or peer fails the whole store, and with it the whole document.
rt::Result<std::shared_ptr<PeerStore>> read_store(const Value& v) {
  static constexpr std::array<std::string_view, 6> keys = {"self_id", "max_remembered_tokens", "max_remembered_peers",
                                                           "max_distance", "tokens", "peers"};
  TRY_ASSIGN(f, fields<6>(v, "struct Tmp", keys));
  for (std::size_t i = 0; i < 6; ++i)
    if (auto st = required(f[i], keys[i]); !st) return st.error();
  TRY_ASSIGN(self_id, state_file_read_id(*f[0]));
  auto s = peer_store_new(self_id);
  TRY_ASSIGN(max_tokens, read_uint(*f[1], UINT32_MAX, "u32"));
  TRY_ASSIGN(max_peers, read_uint(*f[2], UINT32_MAX, "u32"));
  TRY_ASSIGN(max_distance, state_file_read_id(*f[3]));
  s->max_remembered_tokens = static_cast<std::uint32_t>(max_tokens);
  s->max_remembered_peers = static_cast<std::uint32_t>(max_peers);
  s->max_distance = max_distance;
  if (f[4]->kind != JsonKind::array) return rt::fail(fmt::format("invalid type: {}, expected a sequence", json::kind_name(*f[4])));
  for (const auto& t : f[4]->array) {
    TRY_ASSIGN(token, read_token(t));
    s->tokens.push_back(std::move(token));
  }
  if (f[5]->kind != JsonKind::object) return rt::fail(fmt::format("invalid type: {}, expected a map", json::kind_name(*f[5])));
  // Counts the peers actually read, so peers_len agrees with the lists even if the file has
  // another number or none.
  std::uint32_t len = 0;
  for (std::size_t m = 0; m < f[5]->object.size(); ++m) {
    const auto& key = f[5]->object[m].key;
    const Value& list = f[5]->object[m].value;
    for (std::size_t p = 0; p < m; ++p)
      if (f[5]->object[p].key == key) return rt::fail(fmt::format("duplicate key \"{}\"", key));
    auto hash = NodeId::from_hex(key);
    if (!hash) return rt::fail(fmt::format("invalid info hash \"{}\", expected 40 hexadecimal digits", key));
    if (list.kind != JsonKind::array) return rt::fail(fmt::format("invalid type: {}, expected a sequence", json::kind_name(list)));
    std::vector<StoredPeer> peers;
    for (const auto& p : list.array) {
      TRY_ASSIGN(peer, read_peer(p));
      peers.push_back(std::move(peer));
      ++len;
    }
    s->peers.insert(*hash, std::move(peers));
  }
  s->peers_len = len;
  return s;
}

#undef TRY_ASSIGN

// Collects JSON text in buf and hands it to the stream in blocks. The functions below also append
// to buf directly and set their own commas and brackets. Text reaches the stream only in a flush,
// so the last piece needs an explicit one. A failed write is not reported here; it shows in the
// state of the stream.
struct Writer {
  std::ostream& out;
  std::string buf;

  // Called after a whole bucket, token or peer list, so buf can exceed 4096 bytes by the length of
  // one such item.
  void flush_if_big() {
    if (buf.size() >= 4096) flush();
  }
  void flush() {
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
  }
  // Adds the quoted name and the colon but no comma; the caller puts that in before every key but
  // the first.
  void key(std::string_view k) {
    json::append_string(buf, k);
    buf += ':';
  }
  void str(std::string_view s) { json::append_string(buf, s); }
  void num(std::uint64_t n) { fmt::format_to(std::back_inserter(buf), "{}", n); }
};

// The time must be set, as it is dereferenced unchecked. A time later than now gives zero, so
// write_duration gets no negative value.
rt::Duration state_file_age(std::optional<rt::Instant> at, rt::Instant now) { return *at > now ? rt::Duration::zero() : now - *at; }

void write_duration(Writer& w, rt::Duration d) {
  using namespace std::chrono;
  // A duration of 1.5 seconds gives secs 1 and nanos 500000000.
  const auto ns = duration_cast<nanoseconds>(d).count();
  fmt::format_to(std::back_inserter(w.buf), "{{\"secs\":{},\"nanos\":{}}}", ns / 1'000'000'000, ns % 1'000'000'000);
}

// Buckets are written in array order because the LeftRight indexes refer to it. The table must not
// change meanwhile; dht_state_write holds its lock around the call.
void write_table(Writer& w, const RoutingTable& t, rt::Instant now) {
  w.buf += '{';
  w.key("id");
  w.str(t.id.to_hex());
  w.buf += ',';
  w.key("size");
  w.num(t.size);
  w.buf += ',';
  w.key("buckets");
  w.buf += "{\"data\":[";
  for (std::size_t i = 0; i < t.buckets.data.size(); ++i) {
    const BucketTreeNode& b = t.buckets.data[i];
    if (i) w.buf += ',';
    w.buf += '{';
    w.key("bits");
    w.num(b.bits);
    w.buf += ',';
    w.key("start");
    w.str(b.start.to_hex());
    w.buf += ',';
    w.key("end_inclusive");
    w.str(b.end_inclusive.to_hex());
    w.buf += ',';
    w.key("data");
    if (const auto* lr = std::get_if<LeftRight>(&b.data)) {
      fmt::format_to(std::back_inserter(w.buf), "{{\"LeftRight\":[{},{}]}}", lr->left, lr->right);
    } else {
      const Leaf& leaf = std::get<Leaf>(b.data);
      w.buf += "{\"Leaf\":{\"nodes\":[";
      for (std::size_t n = 0; n < leaf.nodes.size(); ++n) {
        const RoutingTableNode& node = leaf.nodes[n];
        if (n) w.buf += ',';
        w.buf += '{';
        w.key("id");
        w.str(node.id.to_hex());
        w.buf += ',';
        w.key("addr");
        w.str(format_socket_addr(node.addr));
        w.buf += ',';
        w.key("status");
        // Worked out at the time of writing from the node's times and errors, so it describes the
        // state at now.
        w.str(to_string(routing_table_node_status(node, now)));
        const std::pair<const char*, const std::optional<rt::Instant>*> marks[] = {
            {"last_request_ago", &node.last_request}, {"last_response_ago", &node.last_response},
            {"last_query_ago", &node.last_query}};
        for (const auto& [name, at] : marks) {
          // An unset time leaves its key out of the object; no null is written.
          if (!*at) continue;
          w.buf += ',';
          w.key(name);
          write_duration(w, state_file_age(*at, now));
        }
        w.buf += ',';
        w.key("errors_in_a_row");
        w.num(node.errors_in_a_row);
        w.buf += '}';
      }
      w.buf += "],";
      w.key("last_refreshed");
      w.str(short_duration(state_file_age(leaf.last_refreshed, now)));
      w.buf += "}}";
    }
    w.buf += '}';
    w.flush_if_big();
  }
  w.buf += "],";
  w.key("size");
  w.num(t.buckets.size);
  w.buf += ',';
  w.key("max_size");
  w.num(t.buckets.max_size);
  w.buf += "}}";
}

void write_store(Writer& w, const PeerStore& s) {
  w.buf += '{';
  w.key("self_id");
  w.str(s.self_id.to_hex());
  fmt::format_to(std::back_inserter(w.buf), ",\"max_remembered_tokens\":{},\"max_remembered_peers\":{},",
                 s.max_remembered_tokens, s.max_remembered_peers);
  w.key("max_distance");
  w.str(s.max_distance.to_hex());
  w.buf += ',';
  w.key("tokens");
  w.buf += '[';
  {
    // Held for the loop over the tokens only. A flush inside the loop writes to the stream under
    // this lock, so a thread that needs it exclusively waits for that output.
    std::shared_lock lock(s.tokens_mutex);
    bool first = true;
    for (const StoredToken& t : s.tokens) {
      if (!first) w.buf += ',';
      first = false;
      fmt::format_to(std::back_inserter(w.buf), "{{\"token\":[{},{},{},{}],\"node_id\":", t.token[0], t.token[1],
                     t.token[2], t.token[3]);
      w.str(t.node_id.to_hex());
      w.buf += ',';
      w.key("addr");
      w.str(format_socket_addr(t.addr));
      w.buf += '}';
      w.flush_if_big();
    }
  }
  w.buf += "],";
  w.key("peers");
  w.buf += '{';
  bool first = true;
  // Summed over the lists visited and not copied from the store's own counter, so the number
  // matches the lists in the file.
  std::uint32_t len = 0;
  s.peers.for_each([&](const NodeId& hash, const std::vector<StoredPeer>& list) {
    if (!first) w.buf += ',';
    first = false;
    w.key(hash.to_hex());
    w.buf += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) w.buf += ',';
      w.buf += '{';
      w.key("addr");
      w.str(format_socket_addr(list[i].addr));
      w.buf += ',';
      w.key("time");
      w.str(format_rfc3339(list[i].time));
      w.buf += '}';
    }
    len += static_cast<std::uint32_t>(list.size());
    w.buf += ']';
    w.flush_if_big();
  });
  w.buf += "},";
  w.key("peers_len");
  w.num(len);
  w.buf += '}';
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day is the last day of a year. 1970-01-01 is handled as part of 1969.
  y -= m <= 2;
  // Integer division rounds towards zero, so negative years are shifted to round down: y = -1
  // gives -400 / 400 = -1, and yoe becomes 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With months numbered from March as 0, (153 * month + 2) / 5 is the number of days before the
  // month: 0 for March, 31 for April, 61 for May and 306 for January.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For the latter date era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero from 1970-01-01 to 0000-03-01, where a cycle of 400 years begins.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 finds the year of the cycle. For 1970-01-01
  // doe is 135080, and (135080 - 92 + 3 - 0) / 365 gives 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of days_from_civil. Day 306 gives 1532 / 153 = 10, which is January,
  // and d becomes 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the civil year that follows: 1969 becomes 1970 in the example.
  y += m <= 2;
}

// Fails if the span runs past the end of s, so callers can probe fixed positions. Signs and spaces
// fail too. Overflow is not tested, which holds because no caller asks for more than five digits.
// After a failure out may hold a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_socket_addr(const SocketAddr& a) {
  if (a.address().is_v4()) return fmt::format("{}:{}", a.address().to_v4().to_string(), a.port());
  const auto v6 = a.address().to_v6();
  // Rebuilt from the bytes alone, so its text carries no scope. The scope is added below as a
  // number, the form that parse_socket_addr reads.
  auto plain = boost::asio::ip::address_v6(v6.to_bytes());
  if (v6.scope_id() != 0) return fmt::format("[{}%{}]:{}", plain.to_string(), v6.scope_id(), a.port());
  return fmt::format("[{}]:{}", plain.to_string(), a.port());
}

std::optional<SocketAddr> parse_socket_addr(std::string_view s) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == s.size()) return std::nullopt;
  unsigned port = 0;
  // Limits the port to five digits, so the number stays below 100000 and cannot overflow before it
  // is compared with 65535.
  if (colon + 1 + 5 < s.size()) return std::nullopt;
  if (!digits(s, colon + 1, s.size() - colon - 1, port) || port > 65535) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  boost::system::error_code ec;
  // Only a host in brackets is read as IPv6: [::1]:6881 gives ::1, while ::1:6881 reaches the IPv4
  // parser and fails.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      auto [p, err] = std::from_chars(host.data() + pct + 1, host.data() + host.size(), scope);
      // The number must fill the rest of the host, so an empty scope, an interface name or a value
      // beyond 32 bits is refused.
      if (err != std::errc() || p != host.data() + host.size()) return std::nullopt;
      host = host.substr(0, pct);
    }
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    v6.scope_id(scope);
    return SocketAddr(v6, static_cast<std::uint16_t>(port));
  }
  auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return SocketAddr(v4, static_cast<std::uint16_t>(port));
}

std::string format_rfc3339(rt::SystemTime t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  // Division rounds towards zero, so a time before 1970 can leave a negative remainder. One
  // nanosecond before 1970 has ns -1 and secs 0, which become 999999999 and -1.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // The same correction for the time of day: secs -1 gives sod 86399 on day -1, which is
  // 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", m, d, sod / 3600, sod / 60 % 60, sod % 60);
  if (ns != 0) {
    // Uses the shortest of three, six or nine digits that loses nothing: 500000000 gives .500,
    // 250000 gives .000250 and 1500 gives .000001500.
    if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
    else out += fmt::format(".{:09}", ns);
  }
  return out + "Z";
}

std::optional<rt::SystemTime> parse_rfc3339(std::string_view s) {
  unsigned y, mo, d, h, mi, sec;
  // The shortest valid text, whole seconds followed by Z, has 20 characters, so the direct reads
  // up to position 16 stay inside s.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February passes with 29 days here, and the leap year test below narrows it. Second 60 is let
  // through, and the sum at the end carries it over, so 23:59:60 becomes 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const bool leap_year = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap_year) return std::nullopt;
  std::size_t at = 19;
  std::int64_t ns = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth must still be digits but are dropped, which also keeps ns from
      // overflowing.
      if (n < 9) ns = ns * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: .5 has one digit, so eight factors of ten make it
    // 500000000.
    for (std::size_t k = n; k < 9; ++k) ns *= 10;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    unsigned oh, om;
    // The hour's two digits prove only that the text reaches position at + 2, so the colon needs
    // its own bounds test before it is read.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (s[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole value invalid.
  if (at != s.size()) return std::nullopt;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 12:00:00+02:00 is
  // 10:00:00 UTC.
  const std::int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return rt::SystemTime(std::chrono::duration_cast<rt::SystemTime::duration>(std::chrono::seconds(secs) +
                                                                              std::chrono::nanoseconds(ns)));
}

// Reads the document and stops at the first error, so the caller gets a complete state or none.
// The given now becomes the refresh time of the restored buckets. Whether the tables are
// consistent is not checked here.
rt::Result<DhtSerialize> dht_state_read(std::string_view text, rt::Instant now) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  static constexpr std::array<std::string_view, 4> keys = {"addr", "table", "table_v6", "peer_store"};
  // The pointers in f lead into doc, which therefore has to live until the last part is read.
  auto f = fields<4>(*doc, "struct DhtSerialize", keys);
  if (!f) return std::move(f).error();
  if (auto st = required((*f)[0], "addr"); !st) return st.error();
  if (auto st = required((*f)[1], "table"); !st) return st.error();
  DhtSerialize out;
  auto addr = read_addr(*(*f)[0]);
  if (!addr) return std::move(addr).error();
  out.addr = *addr;
  auto table = read_table(*(*f)[1], now);
  if (!table) return std::move(table).error();
  out.table = std::move(*table);
  // This table and the peer store may be absent or null, and out then keeps its default for them.
  // One that is present but malformed fails the whole read.
  if (const Value* v6 = (*f)[2]; v6 && v6->kind != JsonKind::null) {
    auto t6 = read_table(*v6, now);
    if (!t6) return std::move(t6).error();
    out.table_v6 = std::move(*t6);
  }
  if (const Value* ps = (*f)[3]; ps && ps->kind != JsonKind::null) {
    auto store = read_store(*ps);
    if (!store) return std::move(store).error();
    out.peer_store = std::move(*store);
  }
  return out;
}

// Streams the document without building it in memory first. The result is not reported, so the
// caller must test the stream afterwards.
void dht_state_write(std::ostream& out, const Dht& dht, rt::Instant now, rt::SystemTime) {
  Writer w{out, {}};
  w.buf += '{';
  w.key("addr");
  w.str(format_socket_addr(dht.listen_addr));
  w.buf += ',';
  w.key("table");
  {
    // Stays locked until the peer store is written, so both tables are saved as they are at one
    // moment. The order is this lock, then table_v6, then the store's token lock; code that takes
    // several of them in another order could deadlock.
    std::shared_lock v4(dht.table.mutex);
    write_table(w, dht.table.table, now);
    w.buf += ',';
    w.key("table_v6");
    std::shared_lock v6(dht.table_v6.mutex);
    write_table(w, dht.table_v6.table, now);
    w.buf += ',';
    w.key("peer_store");
    write_store(w, *dht.peer_store);
    // Sends out what is still buffered before the locks are released; only the closing brace
    // follows.
    w.flush();
  }
  w.buf += '}';
  w.flush();
}

}  // namespace libpeerweave::dht
