// What an application can reach of a torrent, a session and a stream: reads and the engine's
// operations, never the state lock, the writes of the torrent table or a stream's read steps, with
// which it could break the table or the state machine behind the engine's back.
#include <gtest/gtest.h>

#include <type_traits>

#include "libpeerweave/file_stream.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session.hpp"
#include "libpeerweave/session_ops.hpp"

namespace engine_test {
namespace {

using namespace libpeerweave;

template <class T>
concept ReachesTheStateLock = requires(T& t) { t.lock(); } || requires(T& t) { t.locked(); } ||
                              requires(T& t) { t.notify_state_change(); } || requires(T& t) { t.state_changed(); };

template <class S>
concept WritesTheTorrentTable =
    requires(S& s, std::shared_ptr<ManagedTorrent> t) { s.insert_torrent(TorrentId{}, t); } ||
    requires(S& s) { s.remove_torrent(TorrentId{}); } || requires(S& s) { s.add_lock; } || requires(S& s) { s.next_id; };

template <class F>
concept StepsAReadByHand = requires(F& f) { f.poll_read(std::size_t{1}); };

template <class M>
concept HandsOutTheLiveState = requires(const M& m) { managed_torrent_live(m); };

template <class M>
concept EmptiesAState = requires(const std::shared_ptr<M>& m) { take_state_for_delete(m); };

static_assert(!ReachesTheStateLock<ManagedTorrent>);
static_assert(!WritesTheTorrentTable<Session>);
static_assert(!StepsAReadByHand<FileStream>);
static_assert(!std::is_constructible_v<FileStream, std::shared_ptr<ManagedTorrent>, std::shared_ptr<const TorrentMetadata>,
                                       std::shared_ptr<TorrentStreams>, std::uint64_t, std::size_t, std::uint64_t,
                                       std::uint64_t, std::uint64_t>);
static_assert(!HandsOutTheLiveState<ManagedTorrent>);
static_assert(!EmptiesAState<ManagedTorrent>);

// The checks above are made by the compiler; this keeps the file a listed test.
TEST(PublicSurface, HoldsNoInternals) { SUCCEED(); }

}  // namespace
}  // namespace engine_test
