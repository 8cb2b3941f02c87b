/*
 * Adds a torrent to a session from torrent file bytes, an HTTP link, a magnet link or a bare info
 * hash. The input is first resolved to an info hash with trackers; when that leaves the metadata
 * open, peers are dialled until one delivers it. File selection and output folder are then
 * settled, and a list-only request ends there. Otherwise the id choice, duplicate check, storage
 * creation and insert run under one session-wide lock, followed by the record in the store and the
 * start. That order matters: the store is written only for an inserted torrent, and a torrent with
 * known metadata gets its peer sources only after the insert.
 */
#include "libpeerweave/add_torrent.hpp"

#include <map>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "libpeerweave-core/bencode.hpp"
#include "libpeerweave-core/magnet.hpp"
#include "libpeerweave-core/metainfo.hpp"
#include "metadata_fetch.hpp"
#include "outgoing_filter.hpp"
#include "peer_sources.hpp"
#include "session_access.hpp"
#include "torrent_files.hpp"
#include "torrent_start.hpp"
#include "rt/log.hpp"
#include "rt/mpsc.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kAddTorrentLog = "libpeerweave::session";
// Failed metadata fetches log under their own target, so they can be filtered apart from the rest
// of the add.
constexpr std::string_view kAddTorrentFetchLog = "libpeerweave::dht_utils";

// What the input alone tells. Torrent files and HTTP downloads arrive with metadata and no name
// hint; magnet links and bare hashes arrive with null metadata, which is what sends the add into
// the peer fetch.
struct Resolved {
  InfoHash info_hash;
  std::shared_ptr<const TorrentMetadata> metadata;  // null until fetched
  std::vector<std::string> trackers;
  std::optional<std::string> name_hint;
};

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of reading past its end.
bool add_torrent_starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A v1 info hash is 20 bytes, hence 40 hex digits; both letter cases are accepted.
bool is_40_hex(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Drops entries that do not parse as a URI, without a log line, and keeps the order of the rest.
// The parser requires a scheme, so a bare "/announce" is dropped too.
std::vector<std::string> parseable_urls(std::vector<std::string> in) {
  std::vector<std::string> out;
  for (auto& t : in)
    if (boost::urls::parse_uri(t)) out.push_back(std::move(t));
  return out;
}

// The status as the code and its registered reason, the same form for every code.
std::string status_text(int status) {
  static const std::map<int, std::string_view> kReasons = {
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  const auto it = kReasons.find(status);
  // 404 gives "404 Not Found"; a code outside the table, such as 599, gives "599 <unknown status
  // code>".
  return fmt::format("{} {}", status, it != kReasons.end() ? it->second : std::string_view("<unknown status code>"));
}

// Keeps the body, and tells whether the answer's head came: a failure before it is a failed
// download, one after it a failed read of the body.
class TorrentFileSink final : public rt::http::BodySink {
 public:
  // The status is not judged here: the head counts as arrived for an error answer as well, and the
  // caller looks at the code once the request is over.
  rt::Status on_head(int, const rt::http::Headers&) override {
    head = true;
    return {};
  }
  rt::Status on_data(std::string_view chunk) override {
    body.append(chunk);
    return {};
  }
  bool head = false;
  std::string body;
};

// Reads a torrent file into a resolved input. The bytes are taken by value because they end up
// inside the metadata as the stored torrent file; they are moved only in the last step, after
// parsing has read them.
EvResult<Resolved> decode_torrent(std::string bytes, const std::optional<std::vector<std::string>>& extra_trackers) {
  if (rt::log::enabled(rt::log::Level::trace, kAddTorrentLog)) {
    // This extra decode serves the trace line alone. Its failure is passed over silently, since
    // the real parse below reports the error.
    if (auto v = bencode::decode(as_bytes(bytes))) rt::log::trace(kAddTorrentLog, "all fields in torrent: {}", bencode::debug_string(*v));
  }
  auto parsed = parse_torrent_file(as_bytes(bytes));
  if (!parsed) {
    auto e = ErrorValue::msg(parsed.error().message());
    // Only malformed input gets the decoding context; other kinds of failure keep their message as
    // it is.
    if (parsed.error().kind() == MetainfoError::Kind::Malformed) return unexpected(std::move(e).context("error decoding torrent"));
    return unexpected(std::move(e));
  }
  auto& tf = *parsed;
  std::vector<std::string> raw;
  bool tiers = false;
  // An announce-list made only of empty tiers counts as absent. With announce-list [[], []] and
  // announce A, the trackers are just A; with [[B], [C]] they are B and C, and A is not used.
  for (const auto& tier : tf.announce_list) tiers = tiers || !tier.empty();
  if (tiers) {
    for (const auto& tier : tf.announce_list) raw.insert(raw.end(), tier.begin(), tier.end());
  } else if (tf.announce) {
    raw.push_back(*tf.announce);
  }
  std::vector<std::string> trackers;
  std::set<std::string> seen;
  for (auto& t : raw) {
    // Duplicates are matched on exact bytes and the first one keeps its place: A, B, A becomes A,
    // B. The set holds a copy, so the string itself can still be moved into the result.
    if (!seen.insert(t).second) continue;
    if (!rt::text::is_valid_utf8(t)) {
      rt::log::warn(kAddTorrentLog, "cannot parse tracker url as utf-8, ignoring");
      continue;
    }
    trackers.push_back(std::move(t));
  }
  // The caller's trackers follow the torrent's own, so the torrent's first tracker stays first.
  if (extra_trackers) trackers.insert(trackers.end(), extra_trackers->begin(), extra_trackers->end());
  auto meta = make_torrent_metadata(tf.info_hash, std::move(tf.info), std::move(tf.info_bytes), std::move(bytes));
  if (!meta) return unexpected(std::move(meta).error());
  // Braced initialisers are evaluated left to right, so the hash is read before the metadata
  // pointer is moved out.
  return Resolved{(*meta)->info_hash, std::move(meta).value(), parseable_urls(std::move(trackers)), std::nullopt};
}

// Picks the route by the form of the input. The options come in by pointer because a magnet link
// can carry a file selection, which is written back for the later selection step.
rt::Task<EvResult<Resolved>> resolve_input(SessionHandle s, AddTorrentInput input, AddTorrentOptions* opts) {
  if (auto* b = std::get_if<TorrentBytes>(&input)) co_return decode_torrent(*b->bytes, opts->trackers);
  const std::string& link = std::get<std::string>(input);
  if ((link.size() >= 7 && add_torrent_starts_with(link, "magnet:")) || is_40_hex(link)) {
    auto m = parse_magnet(link);
    if (!m) co_return unexpected(ErrorValue::msg(m.error().message).context("provided path is not a valid magnet URL"));
    // A magnet link may parse and still lack a v1 hash, for instance when it names only a v2 one;
    // without it there is nothing to search peers for.
    if (!m->info_hash) co_return fail_msg("magnet link didn't contain a BTv1 infohash");
    // The caller's own selection wins; the link's is used only when the caller gave none.
    if (!opts->only_files && m->select_only) opts->only_files = m->select_only;
    co_return Resolved{*m->info_hash, nullptr, parseable_urls(m->trackers), m->name};
  }
  if ((link.size() >= 7 && add_torrent_starts_with(link, "http://")) || add_torrent_starts_with(link, "https://")) {
    auto req = rt::http::Request::get(link);
    req.max_body_bytes = kMaxTorrentFileBytes;
    auto sink = std::make_shared<TorrentFileSink>();
    // The sink is shared with the request, so its head flag and body can still be read here after
    // the request has been consumed.
    req.sink = sink;
    auto send = s->config.http->send(std::move(req));
    auto resp = co_await std::move(send);
    if (!resp) {
      auto e = ErrorValue::msg(resp.error().chain());
      // A body over the cap is refused as soon as its announced length is read, before the head ends.
      if (sink->head || resp.error().code == rt::http::Errc::too_large) co_return unexpected(std::move(e).context(fmt::format("error reading response body from {}", link)));
      co_return unexpected(std::move(e).context("error downloading torrent metadata"));
    }
    // Checked before decoding, so an error page is reported by its status and not as a broken
    // torrent file.
    if (!resp->is_success()) co_return fail_msg(fmt::format("GET {} returned {}", link, status_text(resp->status)));
    co_return decode_torrent(std::move(sink->body), opts->trackers);
  }
  co_return fail_msg(fmt::format("unsupported URL {}. Supporting magnet:, http:, and https", link));
}

struct FetchOutcome {
  SocketAddr addr;
  MetadataResult result;
};

// Runs one peer's fetch and sends exactly one outcome, success or failure. The resolving loop
// counts running fetches by these messages, so a path that returned without sending would leave it
// waiting forever. The address is copied first because the request is moved away.
rt::Task<void> fetch_one(MetadataFetchRequest req, rt::mpsc::UnboundedSender<FetchOutcome> tx) {
  const SocketAddr addr = req.addr;
  auto task = read_metainfo_from_peer(std::move(req));
  auto r = co_await std::move(task);
  tx.send(FetchOutcome{addr, std::move(r)});
}

// Writes either the next address or the end of the stream through pointers to the caller's locals,
// which must outlive the await. Results go into slots because the loop waits on this and on fetch
// outcomes together.
rt::Task<void> next_addr(PeerSource* src, std::optional<SocketAddr>* slot, bool* done) {
  auto v = co_await src->next();
  if (v) *slot = *v;
  else *done = true;
}

// An empty receive would leave the slot empty, but the resolving loop holds a sender of its own,
// so the channel does not close while it waits.
rt::Task<void> next_outcome(rt::mpsc::Receiver<FetchOutcome>* rx, std::optional<FetchOutcome>* slot) {
  auto v = co_await rx->recv();
  if (v) *slot = std::move(*v);
}

// The torrent file of fetched metadata: announce, announce-list with one tier of every tracker,
// and the info dictionary byte for byte.
std::string torrent_file_from_info(const std::string& info_bytes, const std::vector<std::string>& trackers) {
  std::string out;
  bencode::Writer w(out);
  w.begin_dict();
  // Bencode wants dictionary keys in sorted order: announce, announce-list, info. Trackers a and b
  // give d8:announce1:a13:announce-listll1:a1:bee4:info, then the raw dictionary and a closing e.
  // Without trackers, announce is an empty string.
  w.bytes("announce").bytes(trackers.empty() ? std::string_view() : std::string_view(trackers.front()));
  w.bytes("announce-list").begin_list().begin_list();
  for (const auto& t : trackers) w.bytes(t);
  w.end().end();
  // Written raw because the info hash is taken over these exact bytes; encoding the parsed
  // dictionary anew could change them.
  w.bytes("info").raw(info_bytes);
  w.end();
  return out;
}

// Besides the metadata, hands on the peers already tried and the still open stream, so the torrent
// can start from the same search.
struct Fetched {
  std::shared_ptr<const TorrentMetadata> metadata;
  std::vector<SocketAddr> seen;
  PeerStream stream;
};

// Merges field by field: a value set for this add replaces the session's, an unset one leaves it.
// An add that sets only rw_timeout keeps the session's connect_timeout.
PeerConnectionOptions merge_peer_options(const PeerConnectionOptions& session, const std::optional<PeerConnectionOptions>& add) {
  PeerConnectionOptions o = session;
  if (!add) return o;
  if (add->max_requests_per_peer) o.max_requests_per_peer = add->max_requests_per_peer;
  if (add->connect_timeout) o.connect_timeout = add->connect_timeout;
  if (add->rw_timeout) o.rw_timeout = add->rw_timeout;
  if (add->keepalive_interval) o.keepalive_interval = add->keepalive_interval;
  return o;
}

// Dials peers from the stream concurrently until one delivers the metadata. Each pass handles one
// filled slot, address before outcome, and waits only when both are empty. A failed peer costs
// just its own fetch; the add fails once the stream has ended and no fetch is left running.
rt::Task<EvResult<Fetched>> resolve_metadata(SessionHandle s, Resolved r, const AddTorrentOptions* opts) {
  PeerStreamRequest pr;
  pr.info_hash = r.info_hash;
  pr.trackers = r.trackers;
  // A paused or list-only add still searches for peers but does not announce itself as one.
  pr.announce = !opts->paused && !opts->list_only;
  pr.forced_interval = opts->forced_interval;
  pr.initial_peers = opts->initial_peers.value_or(std::vector<SocketAddr>{});
  // Whether the torrent is private stands in the metadata being fetched, so it cannot be known
  // yet; the add deals with that once the answer is in.
  pr.is_private = false;
  // Copied out before the request is moved into the stream, since the dialling check below needs
  // the list for every address.
  const std::vector<SocketAddr> initial_peers = pr.initial_peers;
  const SessionView view = session_view(s);
  auto stream = make_peer_stream(s, std::move(pr));
  if (!stream) co_return fail_msg("no known way to resolve peers (no DHT, no trackers, no initial_peers)");

  auto pool = std::make_shared<MetadataFetchPool>();
  auto [tx, rx] = rt::mpsc::unbounded_channel<FetchOutcome>();
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto options = merge_peer_options(s->config.peer_options, opts->peer_options);
  std::vector<rt::JoinHandle<void>> fetches;  // dropped with the add: every fetch stops
  std::vector<SocketAddr> seen;
  std::size_t running = 0;
  bool stream_done = false;
  // These slots outlive each wait, so a result written during a select is still there on the next
  // pass, even if both sides finished.
  std::optional<SocketAddr> addr;
  std::optional<FetchOutcome> outcome;
  for (;;) {
    if (addr) {
      const SocketAddr a = *addr;
      addr.reset();
      // Dialled under the same checks as a torrent's peers: the lists keep the fetch away too.
      if (pool->first_sight(a) && outgoing_refusal(view, a, initial_peers) == OutgoingRefusal::None) {
        // Only addresses actually dialled are recorded; repeated and refused ones never reach the
        // list handed back.
        seen.push_back(a);
        MetadataFetchRequest req{a, s->config.peer_id, r.info_hash, options, s->config.connector, s->config.client_name, pool};
        fetches.push_back(rt::spawn(ex, fetch_one(std::move(req), tx)));
        // Goes up once per spawned fetch and down once per outcome received, so zero means no
        // result is still due.
        ++running;
      }
      continue;
    }
    if (outcome) {
      FetchOutcome o = std::move(*outcome);
      outcome.reset();
      --running;
      if (!o.result) {
        // The error already names the peer ("error reading metainfo from <addr>").
        rt::log::debug(kAddTorrentFetchLog, "{}", o.result.error().one_line());
        continue;
      }
      auto fetched = std::move(o.result).value();
      rt::log::trace(kAddTorrentLog, "received result from DHT info={}", r.info_hash.to_hex());
      // Metadata that arrived but is invalid ends the whole add, unlike a failed fetch, which
      // merely moves on to other peers.
      if (fetched.invalid) co_return unexpected(ErrorValue::msg(fetched.invalid->message()));
      // Must come before the next line, which moves the info bytes away.
      auto bytes = torrent_file_from_info(fetched.info_bytes, r.trackers);
      auto meta = make_torrent_metadata(r.info_hash, std::move(fetched.info), std::move(fetched.info_bytes), std::move(bytes));
      if (!meta) co_return unexpected(std::move(meta).error());
      for (const auto& p : seen) rt::log::trace(kAddTorrentLog, "seen peer={}", to_string(p));
      // Returning also drops the fetch handles, which stops the fetches still running; the stream
      // moves out with the addresses it has yet to deliver.
      co_return Fetched{std::move(meta).value(), std::move(seen), std::move(stream)};
    }
    // An ended stream alone is not failure: a fetch already running may still bring the metadata.
    if (stream_done && running == 0)
      co_return fail_msg("input address stream exhausted, no way to discover torrent metainfo");
    if (stream_done) {
      co_await next_outcome(&rx, &outcome);
    } else if (running == 0) {
      // With no fetch running, only the stream can make progress; waiting for an outcome here
      // would never end. The branch above is the mirror case, where the stream has ended and only
      // outcomes are left.
      co_await next_addr(stream.get(), &addr, &stream_done);
    } else {
      auto a = next_addr(stream.get(), &addr, &stream_done);
      auto b = next_outcome(&rx, &outcome);
      co_await rt::select(std::move(a), std::move(b));
    }
  }
}

// The peer sources of a torrent whose metadata is known, for its first start; none when it starts
// paused or is only listed.
PeerStream registration_stream(const SessionHandle& s, const Resolved& r, const AddTorrentOptions& opts) {
  if (opts.paused || opts.list_only) return nullptr;
  PeerStreamRequest pr;
  pr.info_hash = r.info_hash;
  pr.trackers = r.trackers;
  pr.announce = true;
  pr.forced_interval = opts.forced_interval;
  pr.initial_peers = opts.initial_peers.value_or(std::vector<SocketAddr>{});
  // Here the metadata is known, so the private flag is passed on from the start.
  pr.is_private = r.metadata->info.is_private;
  return make_peer_stream(s, std::move(pr));
}

// An explicit folder is taken as given; a subfolder or the torrent's own name goes below the
// session's default folder. With default /dl, sub_folder tv gives /dl/tv.
EvResult<std::filesystem::path> output_folder_for(const Session& s, const AddTorrentOptions& o, const TorrentMetadata& meta,
                                                  const std::optional<std::string>& name_hint) {
  if (o.output_folder && o.sub_folder) return fail_msg("you can't provide both output_folder and sub_folder");
  if (o.output_folder) return std::filesystem::path(*o.output_folder);
  if (o.sub_folder) return s.config.default_output_folder / *o.sub_folder;
  auto name = torrent_output_folder_name(meta.info, meta.encoding, name_hint);
  if (!name) return unexpected(std::move(name).error());
  // The outer result has been checked above; an absent or empty name puts the files straight into
  // the default folder.
  if (!*name || (*name)->empty()) return s.config.default_output_folder;
  // Named like its files: a name too long for the file system is shortened the same way each time.
  return storage_file_path(s.config.default_output_folder, **name);
}

}  // namespace

namespace {

rt::Task<EvResult<AddTorrentResponse>> add_torrent(SessionHandle s, AddTorrentInput input,
                                                   std::optional<AddTorrentOptions> options) {
  AddTorrentOptions opts = options ? std::move(*options) : AddTorrentOptions{};

  // Must finish before the options are read further, because a magnet link's file selection may be
  // written into them.
  auto resolve = resolve_input(s, std::move(input), &opts);
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return unexpected(std::move(resolved).error());
  Resolved r = std::move(resolved).value();

  PeerStream stream;
  std::vector<SocketAddr> seen;
  if (!r.metadata) {
    auto fetch = resolve_metadata(s, r, &opts);
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return unexpected(std::move(fetched).error());
    r.metadata = fetched->metadata;
    seen = std::move(fetched->seen);
    if (!r.metadata->info.is_private) {
      // The fetch has already taken these peers from the stream, so they are merged back in as a
      // source of their own; otherwise the torrent would start without the very peers just found.
      stream = merge_fair(std::move(fetched->stream), peer_list_source(seen));
    } else {
      // The fetch could not know the torrent was private and asked the DHT and the session's public
      // trackers; the torrent itself must keep to its own trackers from now on (its own sources
      // start once it is in the session, below).
      fetched->stream.reset();
    }
  }
  const auto& meta = *r.metadata;
  rt::log::trace(kAddTorrentLog, "Torrent metadata: info_hash={} pieces={} files={}", meta.info_hash.to_hex(),
                 meta.lengths().total_pieces(), meta.files.size());

  // Selection and folder are settled before the list-only exit, so a listing reports the same
  // errors as a real add, and before the permit and the lock, so bad options hold up no other add.
  auto only_files = select_files(meta.info, meta.encoding, opts.only_files, opts.only_files_regex, opts.list_only);
  if (!only_files) co_return unexpected(std::move(only_files).error());
  auto folder = output_folder_for(*s, opts, meta, r.name_hint);
  if (!folder) co_return unexpected(std::move(folder).error());

  // Leaves before the duplicate check, the id and the storage: listing takes no id, creates no
  // files here and also works for a torrent the session already has.
  if (opts.list_only)
    co_return AddTorrentResponse(ListOnly{r.info_hash, r.metadata, *only_files, *folder, std::move(seen), meta.torrent_bytes});

  std::shared_ptr<StorageFactory> factory = opts.storage_factory;
  // The storage comes from this call's factory, else from a clone of the session's default, else
  // from the file system.
  if (!factory && s->config.default_storage_factory) factory = s->config.default_storage_factory->clone_box();
  if (!factory) factory = std::make_shared<FilesystemStorageFactory>();

  // Registration runs under one permit of the blocking spawner; the storage's files are made under
  // it. It is given back before the store records the torrent: the store's own file work takes
  // permits, and with every permit held by adds waiting there (the restore re-adds all stored
  // torrents at once) none of them would ever go on.
  auto permit_task = s->config.spawner.acquire();
  auto permit = co_await std::move(permit_task);
  // Adds serialise from here to the insert: the duplicate check and the insert are never split.
  auto lock = SessionAccess::add_lock(*s).lock();
  auto add_guard = co_await std::move(lock);
  TorrentId id = 0;
  // A preferred id wins, then one from the store, then the session's counter. The counter hands
  // out its old value: at 3, this add gets 3 and the next 4. A number drawn is not returned if the
  // duplicate check then stops the add.
  if (opts.preferred_id) {
    id = *opts.preferred_id;
  } else if (s->config.persistence) {
    auto next = s->config.persistence->next_id();
    auto got = co_await std::move(next);
    if (!got) co_return unexpected(std::move(got).error());
    id = *got;
  } else {
    id = SessionAccess::next_id(*s).fetch_add(1);
  }
  // A duplicate is a normal answer carrying the existing torrent, not an error. This call's
  // options are not applied to it, and no storage has been created yet.
  if (auto dup = s->find_duplicate(r.info_hash, id)) co_return AddTorrentResponse(AlreadyManaged{dup->id(), dup});

  auto shared = std::make_shared<TorrentShared>();
  shared->id = id;
  shared->info_hash = r.info_hash;
  shared->trackers = r.trackers;
  shared->display_name = r.name_hint;
  shared->options.live_peer_limit = opts.live_peer_limit ? opts.live_peer_limit : s->config.default_live_peer_limit;
  shared->options.output_folder = *folder;
  shared->options.initial_peers = opts.initial_peers.value_or(std::vector<SocketAddr>{});
  // The same merge the metadata fetch used, so the torrent's connections follow the same limits
  // and timeouts.
  shared->options.peer_options = merge_peer_options(s->config.peer_options, opts.peer_options);
  shared->options.forced_interval = opts.forced_interval;
  shared->options.rate_limits = opts.rate_limits;
  shared->options.narrow_stream_windows = opts.narrow_stream_windows;
  shared->options.confine_to_stream_windows = opts.confine_to_stream_windows;
  shared->options.allow_overwrite = opts.allow_overwrite;
  shared->storage_factory = factory;
  shared->session = s;
  shared->peer_id = s->config.peer_id;
  shared->client_name = s->config.client_name;
  shared->connector = s->config.connector;
  shared->spawner = s->config.spawner;
  shared->bitfield_store = s->config.bitfield_store;
  shared->span = s->config.root_span.child(rt::log::Level::debug, std::string(kAddTorrentLog), "torrent", fmt::format("id={}", id));

  auto metadata = r.metadata;
  // Taken only after the id, options and folder above are filled in.
  const StorageParams params = shared->storage_params();
  // Captures by value, so the job owns its factory, parameters and metadata and borrows nothing
  // from this coroutine's frame.
  auto create_job = [factory, params, metadata] { return factory->create_and_init(params, *metadata); };
  auto create_task = s->config.spawner.block_in_place(std::move(create_job));
  auto storage = co_await std::move(create_task);
  if (!storage) co_return unexpected(std::move(storage).error());

  auto handle = std::make_shared<ManagedTorrent>(shared, metadata, *only_files, std::move(storage).value(), opts.paused);
  // Inserted while the add lock is still held, so a concurrent add of the same hash finds this
  // torrent in its duplicate check.
  SessionAccess::insert_torrent(*s, id, handle);
  add_guard.unlock();

  if (s->config.persistence) {
    permit.reset();
    auto store = s->config.persistence->store(id, handle);
    auto stored = co_await std::move(store);
    if (!stored) {
      // Undoes the insert, so the session does not keep a torrent whose record could not be
      // written.
      SessionAccess::remove_torrent(*s, id);
      co_return unexpected(std::move(stored).error());
    }
  }
  // Announced only now that the torrent is in the session: a local peer dials as soon as it hears
  // the announcement, an earlier dial finds no torrent and is refused, and a finished peer does not
  // dial again.
  if (!stream) stream = registration_stream(s, r, opts);
  if (auto st = unpause_torrent(handle, std::move(stream), opts.paused); !st)
    co_return unexpected(std::move(st).error().context("error starting torrent"));
  if (auto name = torrent_name(meta.info, meta.encoding)) rt::log::info(kAddTorrentLog, "added torrent name={}", *name);
  co_return AddTorrentResponse(Added{id, handle});
}

}  // namespace

// Not a coroutine itself: the span is created from the session before the handle is moved into the
// inner task, which then owns all its arguments and runs inside that span.
rt::Task<EvResult<AddTorrentResponse>> session_add_torrent(SessionHandle s, AddTorrentInput input,
                                                           std::optional<AddTorrentOptions> options) {
  auto span = s->config.root_span.child(rt::log::Level::debug, std::string(kAddTorrentLog), "add_torrent");
  return rt::in_span(std::move(span), add_torrent(std::move(s), std::move(input), std::move(options)));
}

}  // namespace libpeerweave
