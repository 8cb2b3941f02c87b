// Start of a node with a state file, and the task that keeps the file current.
#include "libpeerweave-dht/persistence.hpp"

#include <rt/blocking_pool.hpp>
#include <rt/time.hpp>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dht_internal.hpp"

namespace libpeerweave::dht {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBuffer = 8192;

rt::Error with_cause(std::string message, const std::string& cause) {
  return rt::Error(std::move(message)).caused_by(rt::Error(cause));
}

// The cause of a failed stream step: the system's error when the step set one, for the stream
// operations do not promise to.
std::string stream_cause(int err) { return err != 0 ? std::strerror(err) : "input/output error"; }

// Every part of the table is checked against the invariants the table's operations rely on.
rt::Status restorable(const DhtSerialize& s) {
  // The walk in routing_table_leaves checks neither indexes nor loops, so the tree must pass
  // validation before it is walked.
  if (auto st = routing_table_validate(s.table); !st) return st;
  for (const BucketTreeNode* leaf : routing_table_leaves(s.table))
    for (const auto& n : std::get<Leaf>(leaf->data).nodes)
      if (!n.addr.address().is_v4()) return rt::fail(fmt::format("IPv4 table holds the address {}", to_string(n.addr)));
  return {};
}

// Has three outcomes: a state, no state with error unset, and no state with error set. A missing
// file or a document that fails parsing or validation gives the second, and the start goes on
// without saved data. A file that exists but cannot be opened gives the third, and
// dht_create_persistent gives up.
std::optional<DhtSerialize> load(const fs::path& path, rt::Instant now, rt::Status& error) {
  // The buffer outlives the stream, whose close may still write through it.
  char buffer[kFileBuffer];
  std::ifstream in;
  // libstdc++ takes a caller's buffer only while no file is open, so this has to come before open.
  in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  // Cleared so that stream_cause cannot report an errno left behind by some earlier call.
  errno = 0;
  in.open(path, std::ios::binary);
  if (!in) {
    // Copied at once, since the fs::exists call below may change errno.
    const int open_error = errno;
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::nullopt;  // a first start
    error = with_cause(fmt::format("error reading {}", path.string()), stream_cause(open_error));
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    rt::log::warn(kPersistenceTarget, "DHT: cannot deserialize routing table: read error filename={}", path.string());
    return std::nullopt;
  }
  auto state = dht_state_read(text.str(), now);
  // A parse error and a broken invariant meet here, so both end in the same warning and a start
  // without the saved state.
  rt::Status checked = state ? restorable(*state) : rt::Status(state.error());
  if (!checked) {
    rt::log::warn(kPersistenceTarget, "DHT: cannot deserialize routing table: {} filename={}", checked.error().message,
                  path.string());
    return std::nullopt;
  }
  rt::log::info(kPersistenceTarget, "loaded DHT routing table from filename={}", path.string());
  return std::move(*state);
}

SocketAddr unspecified(bool ipv4_only, std::uint16_t port) {
  if (ipv4_only) return SocketAddr(boost::asio::ip::address_v4::any(), port);
  return SocketAddr(boost::asio::ip::address_v6::any(), port);
}

}  // namespace

rt::Result<fs::path> default_dht_state_file() {
  // A relative or empty XDG_CACHE_HOME is passed over: /var/cache gives
  // /var/cache/peerweave/dht/dht.json, while a bare "cache" falls through to HOME.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
    return fs::path(cache) / "peerweave" / "dht" / "dht.json";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return rt::fail("no home directory found for the DHT state file");
  return fs::path(home) / ".cache" / "peerweave" / "dht" / "dht.json";
}

// Writes the whole document to tmp and renames it over target only after the flush has succeeded.
// Any earlier failure returns with target untouched, so target keeps the last dump that was
// completed.
rt::Status dht_dump_to_file(const Dht& dht, const fs::path& target, const fs::path& tmp) {
  {
    char buffer[kFileBuffer];
    std::ofstream out;
    out.rdbuf()->pubsetbuf(buffer, sizeof buffer);
    errno = 0;
    out.open(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return with_cause(fmt::format("error opening {}", tmp.string()), stream_cause(errno));
    errno = 0;
    dht_state_write(out, dht, dht.now(), dht.clock->system_now());
    // dht_state_write returns nothing, so the state of the stream is the one sign that a write
    // failed.
    if (!out) return with_cause(fmt::format("error serializing DHT routing table to {}", tmp.string()), stream_cause(errno));
    log_trace(kPersistenceTarget, "dumped DHT to {}", tmp.string());
    errno = 0;
    out.flush();
    if (!out) return with_cause(fmt::format("error flushing {}", tmp.string()), stream_cause(errno));
  }
  // The end of the block has closed the stream, so nothing writes to tmp any more when it takes
  // the target's name.
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return with_cause(fmt::format("error renaming {} to {}", tmp.string(), target.string()), ec.message());
  return {};
}

// Sleeps before it saves, so the first dump comes one interval after the start. The loop has no
// exit of its own and ends when a cancellation is thrown out of an await. The parameters are taken
// by value because the coroutine outlives the call that created it.
rt::Task<DhtStatus> dht_dump_loop(DhtHandle dht, fs::path target, rt::Duration interval) {
  // Placed next to target so that the rename stays within one directory. The process id keeps two
  // processes from writing the same temporary file: process 4242 uses dht.json.tmp.4242.
  const fs::path tmp = target.parent_path() / fmt::format("dht.json.tmp.{}", ::getpid());
  while (true) {
    log_trace(kPersistenceTarget, "sleeping for {}", short_duration(interval));
    co_await rt::sleep(interval);
    // A named job, not a temporary in the await: gcc 12 destroys such a temporary twice when the
    // await ends by cancellation.
    auto job = [dht, target, tmp] { return dht_dump_to_file(*dht, target, tmp); };
    rt::Status saved;
    std::string crashed;
    try {
      // The dump writes a file and waits for table locks, so it runs on the blocking pool and not
      // on the executor of the node.
      saved = co_await rt::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
      // Cancellation must leave the loop; any other exception is logged below and the next
      // interval tries again.
      if (rt::is_cancellation(e)) throw;
      crashed = e.what();
    }
    if (!crashed.empty()) {
      rt::log::error(kPersistenceTarget, "DHT dump task failed: {} filename={}", crashed, target.string());
      continue;
    }
    if (!saved) rt::log::error(kPersistenceTarget, "error dumping DHT: {} filename={}", saved.error().chain(), target.string());
    else log_trace(kPersistenceTarget, "dumped DHT filename={}", target.string());
  }
}

rt::Task<rt::Result<DhtHandle>> dht_create_persistent(DhtPersistenceSettings settings,
                                                      std::optional<std::uint16_t> listen_port, bool ipv4_only,
                                                      std::optional<std::vector<std::string>> routers,
                                                      rt::CancellationToken token,
                                                      std::optional<std::string> bind_device) {
  fs::path path;
  if (settings.state_file) {
    path = *settings.state_file;
  } else {
    auto p = default_dht_state_file();
    if (!p) co_return std::move(p).error();
    path = std::move(*p);
  }
  rt::log::info(kPersistenceTarget, "will store DHT routing table periodically filename={}", path.string());
  // A bare file name has no parent path, and then there is no directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) co_return with_cause(fmt::format("error creating dir {}", path.parent_path().string()), ec.message());
  }
  auto& clock = rt::clock_for(co_await boost::asio::this_coro::executor);
  rt::Status read_error;
  auto state = load(path, clock.now(), read_error);
  // Only a file that could not be opened stops the start here.
  if (!read_error) co_return std::move(read_error).error();

  DhtOptions o;
  o.bootstrap_routers = std::move(routers);
  o.cancel_token = token;
  o.bind_device = std::move(bind_device);
  std::optional<std::uint16_t> port = listen_port;
  if (state) {
    // The id has to come back together with its table, because the tree is split around that id.
    o.node_id = state->table.id;
    o.table = std::move(state->table);
    o.peer_store = std::move(state->peer_store);
    // A port given by the caller wins over the saved one; with neither, port 0 lets the system
    // choose.
    if (!port) port = state->addr.port();
  }
  // A saved port that another program took fails the start; the engine's next attempt runs
  // without the state file.
  o.bind_addr = unspecified(ipv4_only, port.value_or(0));
  auto node = co_await dht_new(std::move(o));
  if (!node) co_return rt::Error(node.error().text());
  DhtHandle dht = std::move(*node);
  // The task is detached, so nobody awaits it; the node's own cancel token is what ends it.
  spawn_named(dht->executor, "dht_persistence", dht_span("dht_persistence", {}, kPersistenceTarget), dht->cancel_token,
              dht_dump_loop(dht, path, settings.save_interval.value_or(kDefaultSaveInterval)))
      .detach();
  co_return dht;
}

}  // namespace libpeerweave::dht
