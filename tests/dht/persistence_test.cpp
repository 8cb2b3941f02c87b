/*
 * Checks that a node's state survives being written as JSON and read back, first as text in memory
 * and then through files and whole restarts. Saved builds a known state whose text the reading
 * tests compare, damage or edit. The file tests save through a temporary name and start persistent
 * nodes on a virtual clock, so save intervals pass without real waiting. Between two runs the
 * earlier node must be cancelled and the runtime driven until idle, because the next one binds the
 * same port.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dht_test_support.hpp"
#include "support/files.hpp"
#include "libpeerweave-dht/persistence.hpp"

namespace {

using namespace dht_test;
namespace fs = std::filesystem;

// Returns the bytes unchanged, and an empty string if the file cannot be opened.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncation matters when the new text is shorter than the old, whose tail would otherwise remain.
// The stream closes on return, so the text is on file before the next call reads it.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A node state with a split table, tokens and peers, written and read back.
struct Saved {
  // The runtime is declared before the node because the node is built from it and must be
  // destroyed first.
  VirtualRt v;
  BareNode n{v, id_hex("abcdef0000000000000000000000000000000000"), v4("0.0.0.0", 51413)};

  Saved() {
    auto now = v.clock->now();
    // Ids 0x10 to 0x15 fall in the lower half of the id space and 0xA6 to 0xAB in the upper half.
    // Together they make the root bucket split, which gives the saved text its LeftRight entry.
    for (std::uint8_t i = 0; i < 12; ++i)
      (void)routing_table_add_node(n.dht->table.table, id_of(i < 6 ? 0x10 + i : 0xA0 + i), v4("10.0.0.1", 100 + i), now);
    RoutingTableNode* marked = routing_table_find_node(n.dht->table.table, id_of(0x10));
    // A request with no response and seven errors make this node Bad. The tests look for that
    // status in the text, and the marks must be gone again after reading.
    marked->last_request = now;
    marked->errors_in_a_row = 7;
    const SocketAddr from = v4("10.0.0.9", 9);
    // The announces come from one address but name ports 1000, 1001 and 1002, so they are stored
    // as three peers. Their times lie 1500 ns apart, which a format rounding to microseconds would
    // lose.
    for (int i = 0; i < 3; ++i) {
      const Token t = peer_store_gen_token(*n.dht->peer_store, id_of(9), from);
      EXPECT_TRUE(peer_store_store_peer(*n.dht->peer_store,
                                        AnnouncePeer{id_of(9), 0, n.dht->id, static_cast<std::uint16_t>(1000 + i),
                                                     std::string(t.begin(), t.end())},
                                        from, v.clock->system_now() + std::chrono::nanoseconds(i * 1500)));
    }
  }
  // The state is written with both clocks: the monotonic one turns marks into ages, the system one
  // gives calendar times. The virtual clock stands still between calls, so the age of a mark just
  // made is exactly zero.
  std::string text() {
    std::ostringstream out;
    dht_state_write(out, *n.dht, v.clock->now(), v.clock->system_now());
    return out.str();
  }
};

TEST(DhtPersistence, RoundTrip) {
  Saved s;
  const std::string text = s.text();
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);  // compact
  EXPECT_NE(text.find("\"addr\":\"0.0.0.0:51413\""), std::string::npos);
  EXPECT_NE(text.find("\"status\":\"Bad\",\"last_request_ago\":{\"secs\":0,\"nanos\":0},\"errors_in_a_row\":7"),
            std::string::npos);

  auto back = dht_state_read(text, s.v.clock->now());
  ASSERT_TRUE(back.ok()) << back.error().message;
  const RoutingTable& a = s.n.dht->table.table;
  const RoutingTable& b = back->table;
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(b.size, a.size);
  EXPECT_EQ(b.buckets.size, a.buckets.size);
  EXPECT_EQ(b.buckets.max_size, a.buckets.max_size);
  ASSERT_EQ(b.buckets.data.size(), a.buckets.data.size());
  // Entries are compared by position because an inner bucket names its two children by their index
  // in this array, as in LeftRight [1,2]. A different order would be a different tree.
  for (std::size_t i = 0; i < a.buckets.data.size(); ++i) {
    EXPECT_EQ(a.buckets.data[i].bits, b.buckets.data[i].bits);
    EXPECT_EQ(a.buckets.data[i].start, b.buckets.data[i].start);
    EXPECT_EQ(a.buckets.data[i].data.index(), b.buckets.data[i].data.index());
    if (const auto* la = std::get_if<Leaf>(&a.buckets.data[i].data)) {
      const auto& lb = std::get<Leaf>(b.buckets.data[i].data);
      ASSERT_EQ(la->nodes.size(), lb.nodes.size());
      for (std::size_t k = 0; k < la->nodes.size(); ++k) {
        EXPECT_EQ(la->nodes[k].id, lb.nodes[k].id);
        EXPECT_EQ(la->nodes[k].addr, lb.nodes[k].addr);
        // Marks are not carried over.
        EXPECT_FALSE(lb.nodes[k].last_request || lb.nodes[k].last_response || lb.nodes[k].last_query);
        // The seven errors of node 0x10 are not restored either, so after a restart it starts with
        // no failures against it.
        EXPECT_EQ(lb.nodes[k].errors_in_a_row, 0U);
      }
    }
  }
  EXPECT_TRUE(routing_table_validate(b).ok());
  ASSERT_TRUE(back->peer_store);
  EXPECT_EQ(back->peer_store->tokens, s.n.dht->peer_store->tokens);
  // The list is reachable only inside the callback, so it is copied out for the comparison.
  auto peers_of = [&](const PeerStore& st) {
    std::vector<StoredPeer> out;
    st.peers.with(s.n.dht->id, [&](const std::vector<StoredPeer>& l) {
      out = l;
      return 0;
    });
    return out;
  };
  EXPECT_EQ(peers_of(*back->peer_store), peers_of(*s.n.dht->peer_store));
  // Two empty lists would compare equal as well, so the count of three is checked separately.
  EXPECT_EQ(back->peer_store->peers_len.load(), 3U);
  EXPECT_EQ(back->addr.port(), 51413);
}

TEST(DhtPersistence, TextEncodings) {
  EXPECT_EQ(format_socket_addr(SocketAddr(asio::ip::make_address("2001:db8::1"), 80)), "[2001:db8::1]:80");
  auto scoped = asio::ip::make_address_v6("fe80::1");
  // The scope id is written as a number after a percent sign inside the brackets, and reading it
  // back must restore it.
  scoped.scope_id(3);
  EXPECT_EQ(format_socket_addr(SocketAddr(scoped, 80)), "[fe80::1%3]:80");
  EXPECT_EQ(parse_socket_addr("[fe80::1%3]:80"), SocketAddr(scoped, 80));
  EXPECT_EQ(parse_socket_addr("1.2.3.4:6881"), v4("1.2.3.4", 6881));
  // Refused in turn: no port, a port above 65535, an unclosed bracket, a host name, which is not
  // looked up, and a negative port.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:70000", "[::1:80", "host:80", "1.2.3.4:-1"})
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;

  const auto t = rt::SystemTime(std::chrono::seconds(1700000000));
  // The fraction is left out when it is zero and otherwise takes three, six or nine digits, the
  // fewest that hold the value exactly: 250 ms gives .250, 1 µs gives .000001 and 7 ns needs all
  // nine.
  EXPECT_EQ(format_rfc3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_rfc3339(t + std::chrono::milliseconds(250)), "2023-11-14T22:13:20.250Z");
  EXPECT_EQ(format_rfc3339(t + std::chrono::microseconds(1)), "2023-11-14T22:13:20.000001Z");
  EXPECT_EQ(format_rfc3339(t + std::chrono::nanoseconds(7)), "2023-11-14T22:13:20.000000007Z");
  // The offset is subtracted to reach UTC: 00:13:20 on the 15th at +02:00 is 22:13:20 on the 14th.
  // A fraction may have any number of digits here, so .25 means 250 ms.
  EXPECT_EQ(parse_rfc3339("2023-11-15T00:13:20.25+02:00"), t + std::chrono::milliseconds(250));
  // Refused in turn: a space with no seconds, 29 February in a year that is not a leap year, a
  // time without a zone, and month 13.
  for (const char* bad : {"2023-11-14 22:13", "2023-02-29T00:00:00Z", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(DhtPersistence, CorruptFilesAreRefused) {
  Saved s;
  const std::string good = s.text();
  // Changes only the first match in a copy of the good text. A pattern that is not found fails the
  // test, since the case would otherwise run on undamaged text and prove nothing.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  const std::string id = s.n.dht->id.to_hex();
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // Some variants must still load: white space at the end, upper-case hex, and any value as
  // status, which is not read back. The fields after addr and table may be absent, but a table_v6
  // that is present has to be well formed. Objects may also come as arrays with their fields in
  // order.
  const Case cases[] = {
      {"empty", "", false},
      {"cut off", good.substr(0, good.size() / 2), false},
      {"trailing characters", good + "x", false},
      {"trailing space", good + " \n", true},
      {"duplicate key", "{\"addr\":\"1.2.3.4:1\"," + good.substr(1), false},
      {"39-digit id", replaced("\"id\":\"" + id, "\"id\":\"" + id.substr(1)), false},
      {"upper-case id", replaced("\"id\":\"" + id, "\"id\":\"ABCDEF" + id.substr(6)), true},
      {"token of 3", replaced("\"token\":[", "\"token\":[1,"), false},
      {"token byte 256", replaced("\"token\":[", "\"token\":[256,"), false},
      {"status of any type", replaced("\"status\":\"Bad\"", "\"status\":5"), true},
      {"negative size", replaced("\"max_size\":512", "\"max_size\":-1"), false},
      {"fractional size", replaced("\"max_size\":512", "\"max_size\":512.0"), false},
      {"malformed table_v6", replaced("\"table_v6\":{", "\"table_v6\":{\"id\":1,"), false},
      {"bare variant", replaced("{\"LeftRight\":[1,2]}", "\"LeftRight\""), false},
      {"LeftRight of three", replaced("{\"LeftRight\":[1,2]}", "{\"LeftRight\":[1,2,3]}"), false},
      {"bad time", replaced("\"time\":\"", "\"time\":\"x"), false},
      {"only addr and table", "{\"addr\":\"1.2.3.4:5\",\"table\":{\"id\":\"" + id +
                                  "\",\"size\":0,\"buckets\":{\"data\":[{\"bits\":160,\"start\":\"" +
                                  std::string(40, '0') + "\",\"end_inclusive\":\"" + std::string(40, 'f') +
                                  "\",\"data\":{\"Leaf\":{\"nodes\":[]}}}],\"size\":0,\"max_size\":512}}}",
       true},
      {"array form", "[\"1.2.3.4:5\",[\"" + id + "\",0,[[[160,\"" + std::string(40, '0') + "\",\"" +
                         std::string(40, 'f') + "\",{\"Leaf\":[[]]}]],0,512]],null,null]",
       true},
  };
  for (const auto& c : cases) {
    auto r = dht_state_read(c.text, s.v.clock->now());
    EXPECT_EQ(r.ok(), c.accepted) << c.name << ": " << (r ? "" : r.error().message);
  }
}

TEST(DhtPersistence, SavesThroughATemporaryFile) {
  Saved s;
  test_support::TempDir dir("velmora-dht");
  const fs::path target = dir.path / "mystate.json";
  // The temporary file lies in the target's directory, so the rename stays within one file system.
  // The process id in its name keeps two processes from writing the same one.
  const fs::path tmp = dir.path / fmt::format("dht.json.tmp.{}", ::getpid());
  ASSERT_TRUE(dht_dump_to_file(*s.n.dht, target, tmp).ok());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(dht_state_read(read_file(target), s.v.clock->now()).ok());

  // A target that cannot be replaced fails the save and keeps the old file.
  fs::remove(target);
  fs::create_directories(target / "busy");
  // The target is now a directory, which a file cannot be renamed over. Writing the temporary file
  // still works, so the error comes from the last step, as its prefix shows.
  auto r = dht_dump_to_file(*s.n.dht, target, tmp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("error renaming ", 0), 0U) << r.error().chain();
}

TEST(DhtPersistence, RestartKeepsIdTableAndPort) {
  test_support::TempDir dir("velmora-dht");
  const fs::path file = dir.path / "sub" / "dht.json";
  VirtualRt v;
  // Starts a node that saves every 10 s. On failure it reports the error chain and returns null,
  // so callers have to check the handle before using it.
  auto start = [&](std::optional<std::uint16_t> port, rt::CancellationToken token) {
    DhtPersistenceSettings settings{file, 10s};
    auto r = v.rt->block_on(dht_create_persistent(settings, port, true, std::vector<std::string>{"127.0.0.1:9"}, token,
                                                  std::nullopt));
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().chain());
    return r ? *r : nullptr;
  };
  rt::CancellationToken first;
  DhtHandle a = start(std::nullopt, first);
  ASSERT_TRUE(a);
  // Starting creates the missing parent directory, while the file itself appears only with the
  // first save.
  EXPECT_TRUE(fs::is_directory(dir.path / "sub"));
  EXPECT_FALSE(fs::exists(file));
  {
    // The node's tasks use the same table, so adding to it takes the exclusive lock. The block
    // ends before the sleep, so the lock is free when the save needs the table.
    std::unique_lock lock(a->table.mutex);
    (void)routing_table_add_node(a->table.table, id_of(0x33), v4("10.0.0.3", 3), v.clock->now());
  }
  // One second past the 10 s interval, so the first save has happened and holds the node just
  // added.
  v.rt->block_on(rt::sleep(11s));
  ASSERT_TRUE(fs::exists(file));
  // Cancelling only asks the tasks to end. Running until idle lets them finish and close the
  // socket, without which the second run could not bind the saved port.
  first.cancel();
  v.rt->run_until_idle();

  // The second run keeps the id, the table and the port; a port the session names wins.
  rt::CancellationToken second;
  DhtHandle b = start(std::nullopt, second);
  ASSERT_TRUE(b);
  // The handle from the first run still owns its state after the cancel, so its id and port can be
  // compared here.
  EXPECT_EQ(b->id, a->id);
  EXPECT_EQ(b->listen_addr.port(), a->listen_addr.port());
  EXPECT_TRUE(routing_table_find_node(b->table.table, id_of(0x33)));
  second.cancel();
  v.rt->run_until_idle();

  // The saved port taken by someone else fails the start (the engine then starts without the file).
  RemoteNode squatter(v.ex(), "0.0.0.0");
  {
    std::string text = read_file(file);
    // The colon and the closing quote fix both ends of the number, so port 688 would not match
    // inside 6881.
    const auto at = text.find(fmt::format(":{}\"", a->listen_addr.port()));
    ASSERT_NE(at, std::string::npos);
    text.replace(at, fmt::format(":{}\"", a->listen_addr.port()).size(), fmt::format(":{}\"", squatter.addr().port()));
    write_file(file, text);
  }
  rt::CancellationToken third;
  // Called directly because start() treats any error as a test failure, and here the error is what
  // is wanted.
  auto c = v.rt->block_on(dht_create_persistent(DhtPersistenceSettings{file, 10s}, std::nullopt, true,
                                                std::vector<std::string>{"127.0.0.1:9"}, third, std::nullopt));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message.rfind("error binding UDP socket: ", 0), 0U) << c.error().chain();
  third.cancel();
  v.rt->run_until_idle();

  // A file that does not read gives a fresh node and is left as it was.
  write_file(file, "{\"addr\":");
  rt::CancellationToken fourth;
  DhtHandle d = start(std::nullopt, fourth);
  ASSERT_TRUE(d);
  // A new id shows that nothing was taken from the broken file. The file is looked at straight
  // after the start, before a save interval has gone by.
  EXPECT_NE(d->id, a->id);
  EXPECT_EQ(read_file(file), "{\"addr\":");
  fourth.cancel();
  v.rt->run_until_idle();
}

// A file is restored as it stands: its limits, every token and every stored peer however old.
TEST(DhtPersistence, AStartRestoresTheFileAsItStands) {
  test_support::TempDir dir("velmora-dht");
  const fs::path file = dir.path / "dht.json";
  std::string text;
  // Saved lives only inside the block below, so the text and the peers are copied out for use
  // after it is gone.
  std::vector<StoredPeer> saved_peers;
  {
    Saved s;
    text = s.text();
    s.n.dht->peer_store->peers.with(s.n.dht->id, [&](const std::vector<StoredPeer>& l) {
      saved_peers = l;
      return 0;
    });
  }
  // Edits the text in place. A failed ASSERT_NE leaves only this lambda, so the test is marked as
  // failed but runs on.
  auto replace = [&](std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  replace("\"max_size\":512", "\"max_size\":9999");
  // Both limits are set below what the file holds: two tokens where three are stored, and one peer
  // where three are stored. Trimming at load would show in the counts below.
  replace("\"max_remembered_tokens\":1000", "\"max_remembered_tokens\":2");
  replace("\"max_remembered_peers\":1000", "\"max_remembered_peers\":1");
  replace("\"max_distance\":\"00000fffffffffffffffffffffffffffffffffff\"",
          "\"max_distance\":\"ffffffffffffffffffffffffffffffffffffffff\"");
  write_file(file, text);

  VirtualRt v;
  v.rt->block_on(rt::sleep(2h));  // the peers' announces are long past
  rt::CancellationToken token;
  // Naming port 0 overrides the saved 51413 and lets the system choose a free port, so the test
  // does not depend on that one being unused.
  auto r = v.rt->block_on(dht_create_persistent(DhtPersistenceSettings{file, 10s}, std::uint16_t{0}, true,
                                                std::vector<std::string>{"127.0.0.1:9"}, token, std::nullopt));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  const DhtHandle& d = *r;
  EXPECT_EQ(d->table.table.buckets.max_size, 9999U);
  const PeerStore& st = *d->peer_store;
  EXPECT_EQ(st.max_remembered_tokens, 2U);
  EXPECT_EQ(st.max_remembered_peers, 1U);
  EXPECT_EQ(st.max_distance.to_hex(), std::string(40, 'f'));
  // All three tokens are there despite the limit of two, since reading a file does not enforce its
  // limits.
  EXPECT_EQ(st.tokens.size(), 3U);
  std::vector<StoredPeer> peers;
  st.peers.with(d->id, [&](const std::vector<StoredPeer>& l) {
    peers = l;
    return 0;
  });
  EXPECT_EQ(peers, saved_peers);
  EXPECT_EQ(st.peers_len.load(), 3U);
  // The node's tasks have to end while the runtime they run on still exists.
  token.cancel();
  v.rt->run_until_idle();
}

}  // namespace
