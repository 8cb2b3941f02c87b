// The session database: its bytes, torrents that survive a restart, a start that fails part-way
// (also over a damaged file), and a process killed in the middle of its saves.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include "lifecycle_support.hpp"
#include "libpeerweave/session_ops.hpp"
#include "session_persistence.hpp"
#include "support/child_process.hpp"
#include "support/wait.hpp"

namespace engine_test {
namespace {

using test_support::write_file;

// The digits must form a whole info hash, since `value()` is taken without a check; upper and
// lower case are both accepted.
InfoHash hash_of(const char* hex) { return InfoHash::from_hex(hex).value(); }

// The output is compared byte for byte, so a changed member order, an added space or a different
// form for an absent value shows up here.
TEST(SessionDatabase, WrittenCompactly) {
  SessionDbRecord r;
  // Mixed case on purpose: the expected text below has the hash in lower case, so the written form
  // does not depend on how the hash was typed.
  r.info_hash = hash_of("0123456789ABCDEF0123456789abcdef01234567");
  r.output_folder = "D:\\media";
  r.only_files = std::vector<std::uint64_t>{0, 2};
  r.is_paused = true;
  EXPECT_EQ(write_session_db({}).value(), R"({"torrents":{}})");
  EXPECT_EQ(write_session_db({{7, r}}).value(),
            R"({"torrents":{"7":{"info_hash":"0123456789abcdef0123456789abcdef01234567","trackers":[],)"
            R"("output_folder":"D:\\media","only_files":[0,2],"is_paused":true}}})");
  r.output_folder = "a\"b/\t\x01\xC3\xA9";
  r.trackers = {"udp://t/a", "http://t/b"};
  // No selection is written as `null`, which keeps it distinct from a list of chosen files.
  r.only_files.reset();
  r.is_paused = false;
  const auto text = write_session_db({{1, r}}).value();
  EXPECT_NE(text.find(R"("output_folder":"a\"b/\t\u0001é","only_files":null,"is_paused":false)"), std::string::npos)
      << text;
  // Reading the text back must give an equal record, so the escapes are undone exactly and `null`
  // becomes an empty optional again.
  EXPECT_EQ(read_session_db(text).value().at(1), r);
  // The byte 0xFF cannot occur in UTF-8, and JSON text has no way to carry it. The write fails
  // instead of storing a path that would read back as a different one.
  r.output_folder = "\xFF";
  EXPECT_EQ(write_session_db({{1, r}}).error().message, "path contains invalid UTF-8 characters");
}

// Covers what the reader accepts beyond the writer's own form, and which error wins when a text
// has several. The messages are part of what is checked, because a failed start passes them on to
// the user.
TEST(SessionDatabase, ReadStrictly) {
  const std::string ih = "0123456789abcdef0123456789abcdef01234567";
  // Puts the members into a single record under id 5; the cases that read well are checked against
  // that id.
  const auto rec = [&](const std::string& members) { return R"({"torrents":{"5":{)" + members + "}}}"; };
  // A record that reads although `only_files` is absent and a tracker is repeated. Cases append to
  // it to add one more member or to repeat one.
  const std::string full = R"("info_hash":")" + ih + R"(","trackers":["a","a"],"output_folder":"/o","is_paused":true)";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // In the array forms the position stands for the name: hash, trackers, folder, selection,
  // paused. The 39-digit case drops the first digit of the hash. The nesting case counts the outer
  // object as well: 1 object and 127 arrays make 128 levels, which is already too deep.
  const Case cases[] = {
      {"no selection, repeated tracker, unknown members", rec(full + R"(,"x":{"y":[1,{"z":2}]})"), ""},
      {"upper-case hash", rec(R"("info_hash":"0123456789ABCDEF0123456789ABCDEF01234567","trackers":[],"output_folder":"/o","is_paused":false)"), ""},
      {"array forms", R"([{"5":[")" + ih + R"(",[],"/o",[1],false]}])", ""},
      {"missing is_paused", rec(R"("info_hash":")" + ih + R"(","trackers":[],"output_folder":"/o")"), "missing field `is_paused`"},
      {"missing trackers first", rec(R"("info_hash":")" + ih + R"(","output_folder":"/o")"), "missing field `trackers`"},
      {"repeated member", rec(full + R"(,"trackers":[])"), "duplicate field `trackers`"},
      // Found in document order: a value's type before a field found missing at the end or given twice later.
      {"type before missing", rec(R"("info_hash":5)"), "invalid type: an integer, expected 40 hexadecimal digits"},
      {"type before repeated", rec(R"("is_paused":1,"is_paused":true)"), "invalid type: an integer, expected a boolean"},
      {"torrents' type before repeated", R"({"torrents":5,"torrents":{}})", "invalid type: an integer, expected a map"},
      {"element type before length", R"({"torrents":{"5":[5]}})", "invalid type: an integer, expected 40 hexadecimal digits"},
      {"four elements", R"({"torrents":{"5":[")" + ih + R"(",[],"/o",null]}})", "invalid length 4"},
      {"39 digits", rec(R"("info_hash":")" + ih.substr(1) + R"(","trackers":[],"output_folder":"/o","is_paused":false)"), "invalid info hash"},
      {"negative file index", rec(full + R"(,"only_files":[-1])"), "invalid type"},
      {"id with a sign", R"({"torrents":{"+5":{)" + full + "}}}", "invalid torrent id"},
      {"no torrents", R"({"other":{}})", "missing field `torrents`"},
      {"empty array", "[]", "invalid length 0"},
      {"trailing text", rec(full) + "x", "parse error"},
      {"nested 128 deep", R"({"torrents":{},"x":)" + std::string(127, '[') + std::string(127, ']') + "}", "nesting deeper"},
  };
  // `error` is matched as a part of the message, so a case names just the piece that tells its
  // failure from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_session_db(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->begin()->first, 5u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
      // Every failure says where the reader stopped.
      EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
  }
  // The missing member is noticed at the brace that closes the record. The text ends in three
  // braces, so that one is third from the end: for a text of N characters its column, counted from
  // 1, is N - 2.
  const std::string no_pause = rec(R"("info_hash":")" + ih + R"(","trackers":[],"output_folder":"/o")");
  EXPECT_EQ(read_session_db(no_pause).error().message,
            "missing field `is_paused` at line 1 column " + std::to_string(no_pause.size() - 2));
  const std::string one = "{\n\"torrents\":{\"5\":[\"" + ih + "\"]}}";
  EXPECT_EQ(read_session_db(one).error().message,
            "invalid length 1, expected struct SerializedTorrent with 5 elements at line 2 column 60");
  // The tracker given twice is kept once, because trackers are a set, and the absent `only_files`
  // reads as no selection.
  auto first = read_session_db(rec(full)).value().at(5);
  EXPECT_EQ(first.trackers, (std::set<std::string>{"a"}));
  EXPECT_FALSE(first.only_files);
  // The same id twice: the later record wins.
  auto twice = read_session_db(R"({"torrents":{"5":{)" + full + R"(},"5":{"info_hash":")" + ih +
                               R"(","trackers":[],"output_folder":"/later","is_paused":false}}})");
  EXPECT_EQ(twice.value().at(5).output_folder, "/later");
}

// What a store opened over `folder` holds, by id.
std::vector<TorrentId> stored_ids(rt::Runtime& rt, const fs::path& folder) {
  // Opens the folder afresh, so the answer comes from the files on disk and not from the memory of
  // a running session.
  auto store = JsonSessionPersistenceStore::open(folder, BlockingSpawner(1, false), false);
  EXPECT_TRUE(store.ok());
  // EXPECT does not leave the function, so a store that failed to open has to be turned away
  // before it is dereferenced. The empty list then fails the caller's comparison too.
  if (!store) return {};
  auto listed = rt.block_on((*store)->list());
  std::vector<TorrentId> ids;
  while (auto item = rt.block_on(listed.next())) ids.push_back(item->first);
  // Sorted so that callers can compare with a fixed list, whatever order the listing has. An id
  // counts even when its record came with an error, since just the key is looked at above.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The listing reads each record when the restore asks for it: a record deleted after the listing
// comes as "no torrent found", and a record whose metainfo file is gone comes without its bytes.
TEST(SessionDatabase, TheListingReadsEachRecordWhenAskedFor) {
  // Three records that differ in their hash, and so in the name of their metainfo file: 3 stays
  // whole, 7 is deleted during the listing, 9 has no metainfo file.
  SessionDbRecord r;
  r.info_hash = hash_of("0123456789abcdef0123456789abcdef01234567");
  r.output_folder = "/media";
  r.trackers = {"udp://t"};
  r.only_files = {{1}};
  SessionDbRecord r2 = r;
  r2.info_hash = hash_of("1123456789abcdef0123456789abcdef01234567");
  SessionDbRecord r3 = r;
  r3.info_hash = hash_of("2123456789abcdef0123456789abcdef01234567");
  TempDir dir;
  // The files are written by hand, not through the store, so that the store meets them as it would
  // after a restart. The metainfo file is found by the hash in hex, not by the torrent's id.
  write_file(dir.path / "session.json", write_session_db({{3, r}, {7, r2}, {9, r3}}).value());
  // Not a real torrent: the store hands the bytes back as they are, and reading them as metainfo
  // is left to whoever asked.
  write_file(dir.path / (r.info_hash.to_hex() + ".torrent"), "d4:infod...ee");
  write_file(dir.path / (r2.info_hash.to_hex() + ".torrent"), "d2:...e");
  auto rt = make_runtime();
  auto store = JsonSessionPersistenceStore::open(dir.path, BlockingSpawner(1, false), false).value();

  // The answer joins two sources: the bytes come from the `.torrent` file, the trackers and the
  // selection from the record in `session.json`.
  auto got = rt->block_on(store->get(3));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, 3u);
  EXPECT_EQ(got->torrent_bytes, "d4:infod...ee");
  EXPECT_EQ(got->trackers, std::vector<std::string>{"udp://t"});
  EXPECT_EQ(got->only_files, (std::vector<std::size_t>{1}));
  auto missing = rt->block_on(store->get(4));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(), "no torrent found");

  // Records 3, 7 and 9 listed; 7 is deleted once 3 was read.
  auto listed = rt->block_on(store->list());
  std::vector<std::pair<TorrentId, std::string>> seen;
  // Started after the single reads above, so the count at the end covers the listing and the
  // removal alone.
  LogCapture log(rt::log::Level::warn);
  while (auto item = rt->block_on(listed.next())) {
    // Makes one string of each outcome: the bytes, "(none)" for a record without its file, or the
    // error, so that the whole run can be compared at once.
    seen.emplace_back(item->first, item->second ? item->second->torrent_bytes.value_or("(none)") : item->second.error().one_line());
    // The removal falls between the items 3 and 7. A listing that had read its records ahead would
    // still give "d2:...e" for 7; one that reads on demand finds nothing there.
    if (item->first == 3) ASSERT_TRUE(rt->block_on(store->remove(7)).ok());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<TorrentId, std::string>>{
                      {3, "d4:infod...ee"}, {7, "no torrent found"}, {9, "(none)"}}));
  // The one warning belongs to record 9. The missing file is worth a warning but is no error: the
  // record is still handed out.
  EXPECT_EQ(log.count("error opening torrent bytes file"), 1u) << log.text();
}

constexpr std::uint32_t kPersistencePiece = 16384;

// A restart is two sessions started one after the other with the same `options()` and output
// folder: both then use the same database folder and the same `bitv` folder inside `dir`.
struct Restart : ::testing::Test {
  std::unique_ptr<rt::Runtime> rt = make_runtime();
  TempDir dir;

  SessionOptions options() const {
    auto o = quiet_options(dir / "bitv");
    o.persistence = SessionPersistenceConfig{dir / "db"};
    return o;
  }
  // Overwriting is allowed because the tests put the files on disk before they add the torrent.
  // Use it just for torrents the session does not have yet: `std::get<Added>` throws for one
  // already managed. A failed add is reported here and gives a null handle.
  ManagedTorrentHandle add(const SessionHandle& s, const BuiltTorrent& t, AddTorrentOptions o) {
    o.allow_overwrite = true;
    auto r = rt->block_on(session_add_torrent(s, torrent_bytes_input(t.bytes), o));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    return r.ok() ? std::get<Added>(*r).handle : nullptr;
  }
  // A null handle counts as not reached, so the result of a failed add can be passed straight in.
  // The time limit turns a state that does not come into a test failure instead of a hang.
  template <class Pred>
  bool reaches(const ManagedTorrentHandle& t, Pred p) {
    return t && rt->block_on(rt::timeout(30s, wait_state(t, p))).ok();
  }
};

// Stops a session with one torrent live, one paused with a selection and one in the middle of its
// check, then starts another over the same folders and expects each to come back.
TEST_F(Restart, TorrentsTheirSelectionAndStateSurvive) {
  const std::vector<TestFile> files = {{{"ep01.mkv"}, random_bytes(3 * kPersistencePiece + 10, 61)},
                                       {{"ep02.mkv"}, random_bytes(2 * kPersistencePiece, 62)}};
  // The same content under three names: the name is part of what the info hash covers, so these
  // are three different torrents.
  const auto live_t = build_torrent("Live", files, kPersistencePiece);
  const auto paused_t = build_torrent("Paused", files, kPersistencePiece);
  const auto checking_t = build_torrent("Checking", files, kPersistencePiece);
  for (const char* name : {"Live", "Paused", "Checking"}) write_files(dir / "out" / name, files);

  TorrentId live_id = 0, paused_id = 0, checking_id = 0;
  {
    auto s = start_session(*rt, dir / "out", options());
    ASSERT_TRUE(s);
    auto live = add(s, live_t, {});
    ASSERT_TRUE(reaches(live, is_live));
    AddTorrentOptions po;
    po.paused = true;
    po.only_files = std::vector<std::size_t>{1};
    auto paused = add(s, paused_t, po);
    ASSERT_TRUE(reaches(paused, is_paused_state));
    // The gate holds the third torrent's storage, which keeps it in its check for as long as the
    // test needs.
    auto gate = std::make_shared<Gate>();
    AddTorrentOptions co;
    co.storage_factory = std::make_shared<GatedFactory>(gate, nullptr, "FilesystemStorageFactory");
    auto checking = add(s, checking_t, co);
    ASSERT_TRUE(checking);
    // Without this wait the session could be stopped before the check had begun, and the case of a
    // torrent interrupted in its check would not be tested.
    ASSERT_TRUE(gate->wait_entered()) << "the check did not start";
    // The ids are copied out because the handles end with this block, and the second session is
    // asked by id.
    live_id = live->id();
    paused_id = paused->id();
    checking_id = checking->id();
    // The metadata copies are there as soon as the adds have returned, also for the torrent whose
    // check is still held.
    for (const auto* t : {&live_t, &paused_t, &checking_t})
      EXPECT_TRUE(fs::exists(dir / "db" / (t->parsed.info_hash.to_hex() + ".torrent")));
    // Cancel comes before release: the other way round the check could finish and the torrent go
    // live before the session stops. The release is still needed, or the held check would stay
    // blocked.
    s->config.token.cancel();
    gate->release();
  }
  EXPECT_EQ(std::set<TorrentId>({live_id, paused_id, checking_id}).size(), 3u);

  auto s = start_session(*rt, dir / "out", options());
  ASSERT_TRUE(s);
  // The order counts as well: the ids come back in the order in which the torrents were added.
  EXPECT_EQ(s->torrent_ids(), (std::vector<TorrentId>{live_id, paused_id, checking_id}));
  auto live = s->get_torrent(live_id);
  auto paused = s->get_torrent(paused_id);
  auto checking = s->get_torrent(checking_id);
  ASSERT_TRUE(live && paused && checking);
  EXPECT_EQ(live->info_hash(), live_t.parsed.info_hash);
  EXPECT_EQ(checking->info_hash(), checking_t.parsed.info_hash);
  EXPECT_TRUE(reaches(live, is_live));
  // The gated storage belonged to the first add alone. The restored torrent uses the session's
  // ordinary storage, so its check can run to the end this time.
  EXPECT_TRUE(reaches(checking, is_live));
  EXPECT_TRUE(reaches(paused, is_paused_state));
  EXPECT_TRUE(managed_torrent_is_paused(*paused));
  EXPECT_EQ(managed_torrent_only_files(*paused), (std::vector<std::size_t>{1}));
  s->config.token.cancel();
}

// A stored torrent whose metadata file is gone needs its metadata from peers, which may never
// come: the start does not wait for it, and it stops with the session.
TEST_F(Restart, ATorrentWithoutItsMetadataFileIsRestoredInTheBackground) {
  boost::asio::io_context io;
  // The socket is bound and then left alone; the `io_context` is not run. Holding the port is
  // enough: requests are taken in silently, where a closed port could be answered at once with an
  // ICMP error.
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});  // a tracker that never answers
  const std::string tracker = fmt::format("udp://127.0.0.1:{}", silent.local_endpoint().port());
  const std::vector<TestFile> files = {{{"ep01.mkv"}, random_bytes(2 * kPersistencePiece, 63)}};
  const auto kept_t = build_torrent("Kept", files, kPersistencePiece, false, false, {tracker});
  const auto lost_t = build_torrent("Lost", files, kPersistencePiece, false, false, {tracker});
  for (const char* name : {"Kept", "Lost"}) write_files(dir / "out" / name, files);
  TorrentId kept_id = 0;
  {
    auto s = start_session(*rt, dir / "out", options());
    ASSERT_TRUE(s);
    auto kept = add(s, kept_t, {});
    ASSERT_TRUE(add(s, lost_t, {}));
    ASSERT_TRUE(kept);
    kept_id = kept->id();
    s->config.token.cancel();
  }
  // Removed between the two sessions, so the record in the database stays while its metadata is
  // gone.
  fs::remove(dir / "db" / (lost_t.parsed.info_hash.to_hex() + ".torrent"));

  LogCapture log(rt::log::Level::info);
  // Two results are nested here: the outer one fails when 20 s pass, the inner one when the
  // session itself could not start. They are checked in turn, so the failure message tells which
  // it was.
  auto started = rt->block_on(rt::timeout(20s, session_new(dir / "out", options())));
  ASSERT_TRUE(started.ok()) << "the start waited for the metadata of the torrent whose file is gone; log:\n" << log.text();
  ASSERT_TRUE(*started) << started->error().one_line();
  auto s = **started;
  // The torrent without metadata is not among the session's torrents yet; the log line below is
  // the sign that its restore was begun.
  EXPECT_EQ(s->torrent_ids(), std::vector<TorrentId>{kept_id});
  EXPECT_EQ(log.count("restoring torrent in the background: its metadata file is missing"), 1u) << log.text();
  s->config.token.cancel();
  s.reset();
  // The tracker stays silent, so the restore cannot end by success. The count of live tasks
  // reaches zero when the cancelled token has ended it.
  EXPECT_TRUE(test_support::wait_until([&] { return rt->live_tasks() == 0; }, 10s, "the background restore to end"))
      << rt->live_tasks();
}

// Each write of the database says what it did; a metadata copy that cannot be opened is named as
// such, and the torrent is stored all the same.
TEST_F(Restart, TheStoreTellsEachStepOfItsWrites) {
  const std::vector<TestFile> files = {{{"ep01.mkv"}, random_bytes(kPersistencePiece, 64)}};
  const auto t = build_torrent("Told", files, kPersistencePiece);
  auto s = start_session(*rt, dir / "out", options());
  ASSERT_TRUE(s);
  // Where the copy's temporary file would go stands a folder.
  fs::create_directories(dir / "db" / (t.parsed.info_hash.to_hex() + ".torrent.tmp"));
  // Captured from here on, so that the messages of the session's start are not mixed with those of
  // the add.
  LogCapture log;
  AddTorrentOptions o;
  o.paused = true;
  ASSERT_TRUE(add(s, t, o));
  // The path is quoted by the library's own function, as the log has it, so the match also holds
  // for a path that needs escaping.
  const std::string tmp = "tmp_filename=" + libpeerweave::quoted((dir / "db" / "session.json.tmp").string());
  const auto text = log.text();
  const auto opened = text.find("opened temp file " + tmp);
  const auto serialized = text.find("serialized DB as JSON " + tmp);
  const auto wrote = text.find("wrote to temp file " + tmp);
  ASSERT_NE(opened, std::string::npos) << text;
  ASSERT_NE(serialized, std::string::npos) << text;
  ASSERT_NE(wrote, std::string::npos) << text;
  // The positions in the captured text give the order of the steps: open, serialize, write.
  EXPECT_LT(opened, serialized);
  EXPECT_LT(serialized, wrote);
  // A folder of that name cannot be opened for writing, so the copy fails at its open. The absence
  // of the other message shows that no write was tried on a file that had not opened.
  EXPECT_TRUE(log.contains("libpeerweave::session_persistence::json: error opening torrent bytes file error=")) << text;
  EXPECT_FALSE(log.contains("error writing torrent bytes")) << text;
  EXPECT_EQ(s->torrent_ids().size(), 1u);
  s->config.token.cancel();
}

// A database that does not read fails the start with the reader's error, and the file stays as it
// was for the user to mend: nothing is dropped or overwritten.
TEST_F(Restart, ADamagedDatabaseFailsTheStartAndStaysInPlace) {
  SessionDbRecord r;
  r.info_hash = hash_of("0123456789abcdef0123456789abcdef01234567");
  r.output_folder = "/media";
  SessionDbRecord r2 = r;
  r2.info_hash = hash_of("1123456789abcdef0123456789abcdef01234567");
  const std::string whole = write_session_db({{3, r}, {7, r2}}).value();
  std::string bad_hash = whole;
  // The first "1123" is the start of the second record's hash. The replacement keeps the length at
  // 40, so it is the digits that are wrong and not their number.
  bad_hash.replace(bad_hash.find("1123"), 4, "zz23");
  std::string no_paused = whole;
  // The last such member belongs to the second record, and `,"is_paused":false` is 18 characters
  // long, comma included. What remains is well-formed JSON that lacks one member.
  no_paused.replace(no_paused.rfind(",\"is_paused\":false"), 18, "");
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The first record is whole in each case but the first, so keeping it and dropping the rest
  // would be possible, and must not happen. The cut falls inside the second hash:
  // `"7":{"info_hash":"` is 18 characters, which leaves 22 of its 40 digits.
  const Case cases[] = {
      {"not JSON", "garbage", "line 1, column 1"},
      {"cut inside the second record", whole.substr(0, whole.find("\"7\"") + 40), "line 1, column"},
      {"one record unreadable", bad_hash, "invalid info hash \"zz23"},
      {"a member missing", no_paused, "missing field `is_paused` at line 1 column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir / "db");
    write_file(dir / "db" / "session.json", c.text);
    auto started = rt->block_on(session_new(dir / "out", options()));
    ASSERT_FALSE(started);
    const auto chain = started.error().chain();
    // The reader's error must be the link right after this one, and equal to what reading the same
    // text directly gives: nothing is lost or reworded on the way up.
    const auto at = std::find(chain.begin(), chain.end(), "error deserializing session database");
    ASSERT_NE(at, chain.end()) << started.error().one_line();
    ASSERT_NE(at + 1, chain.end());
    EXPECT_EQ(at[1], read_session_db(c.text).error().message);
    EXPECT_NE(at[1].find(c.error), std::string::npos) << at[1];
    EXPECT_TRUE(started.error().has_link("error initializing session persistence store")) << started.error().one_line();
    // Compared after the failed start has returned, so a rewrite on the way out would be seen as
    // well. The count below also rules out a leftover temporary file or a backup copy.
    EXPECT_EQ(test_support::read_file(dir / "db" / "session.json"), c.text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "db"), fs::directory_iterator()), 1) << "only session.json";
  }
}

TEST_F(Restart, AFailedStartLeavesNoTaskRunning) {
  // A regular file stands where a parent folder is needed, so the database folder cannot be
  // created, whatever rights the test runs with.
  write_file(dir / "not-a-folder", "x");
  auto o = options();
  o.persistence = SessionPersistenceConfig{dir / "not-a-folder" / "db"};
  ListenerOptions l;
  l.listen_addr = {boost::asio::ip::make_address("127.0.0.1"), 0};
  l.mode = ListenMode::TcpAndUtp;  // the uTP socket runs a task before the database is opened
  o.listen = l;
  auto r = rt->block_on(session_new(dir / "out", std::move(o)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().one_line().find("error initializing session persistence store: error initializing "
                                      "JsonSessionPersistenceStore: couldn't create directory"),
            std::string::npos)
      << r.error().one_line();
  // Polled, because tasks may still be winding down when the error is returned.
  EXPECT_TRUE(test_support::wait_until([&] { return rt->live_tasks() == 0; }, 10s, "every task of the start to end"))
      << rt->live_tasks();
}

// Run only as the child of the test below: saves the database over and over, printing a line after
// each save, until it is killed.
TEST(SessionDatabaseCrash, DISABLED_SavesInALoop) {
  // The variable tells the child where to work. Without it the test skips, so that a run with
  // disabled tests turned on does not enter the endless loop.
  const char* folder = std::getenv("VELMORA_SAVE_LOOP_DIR");
  if (folder == nullptr) GTEST_SKIP() << "the child of SessionDatabaseCrash.KilledDuringSavesStillLoads";
  auto rt = make_runtime();
  const fs::path dir = folder;
  const std::vector<TestFile> files = {{{"a.mkv"}, random_bytes(kPersistencePiece, 71)}, {{"b.mkv"}, random_bytes(kPersistencePiece, 72)}};
  const auto t = build_torrent("Saved", files, kPersistencePiece);
  auto o = quiet_options(dir / "bitv");
  o.persistence = SessionPersistenceConfig{dir / "db"};
  auto s = start_session(*rt, dir / "out", o);
  ASSERT_TRUE(s);
  AddTorrentOptions ao;
  ao.paused = true;
  auto r = rt->block_on(session_add_torrent(s, torrent_bytes_input(t.bytes), ao));
  ASSERT_TRUE(r.ok());
  // From the second round on the torrent is restored from the database before this add.
  auto h = std::holds_alternative<Added>(*r) ? std::get<Added>(*r).handle : std::get<AlreadyManaged>(*r).handle;
  // The selection is changed after the initial check has ended, so the loop does not overlap with
  // the start of the torrent.
  ASSERT_TRUE(rt->block_on(rt::timeout(30s, wait_state(h, is_paused_state))).ok());
  for (std::uint64_t i = 0;; ++i) {
    // Alternates between the first file and both, so that no step repeats the selection before it.
    auto st = rt->block_on(session_update_only_files(s, h, i % 2 == 0 ? std::set<std::size_t>{0} : std::set<std::size_t>{0, 1}));
    ASSERT_TRUE(st.ok());
    std::printf("saved %llu\n", static_cast<unsigned long long>(i));
    // Output to a pipe is held back in a buffer; without the flush the parent would learn of the
    // saves late and in bursts, and its kill would not follow the count.
    std::fflush(stdout);
  }
}

TEST(SessionDatabaseCrash, KilledDuringSavesStillLoads) {
  TempDir dir;
  ::setenv("VELMORA_SAVE_LOOP_DIR", dir.path.c_str(), 1);
  // The child is this same test program, found through the link to the running executable, so it
  // works from whatever folder the tests are started in.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto rt = make_runtime();
  // The rounds share one folder: each child starts from the database that the one before it left
  // when it was killed.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    {
      test_support::ChildProcess child({self, "--gtest_filter=SessionDatabaseCrash.DISABLED_SavesInALoop",
                                        "--gtest_also_run_disabled_tests"});
      // Killed after a different number of saves each round, while the next one is under way.
      const int saves = 3 + 7 * round;
      for (int seen = 0; seen < saves;) {
        auto line = child.read_line();
        ASSERT_TRUE(line) << "the child stopped saving";
        // The test framework prints to the same output, so lines that are not the child's own are
        // passed over without being counted.
        if (line->rfind("saved ", 0) == 0) ++seen;
      }
      ::kill(child.pid(), SIGKILL);
      (void)child.terminate(std::chrono::milliseconds(0));
    }
    // One torrent with id 0 in every round: the first child adds it, and later ones find it
    // restored. A half-written file would fail to open, and a lost record would give an empty
    // list.
    EXPECT_EQ(stored_ids(*rt, dir.path / "db"), std::vector<TorrentId>{0});  // and it opened: the file reads whole
  }
  ::unsetenv("VELMORA_SAVE_LOOP_DIR");
}

}  // namespace
}  // namespace engine_test
