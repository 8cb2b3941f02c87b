/*
 * Builds the handles that all copies of a StreamServer share, and guards the engine session
 * pointer within them.
 */
#include "torrent/engine/stream_registry.hpp"

namespace velmora_anime::torrent::engine {

// Returns a copy made under the lock, so the caller keeps the session alive even if set() replaces
// it meanwhile; null until set() has stored one.
std::shared_ptr<libpeerweave::Session> SessionCell::get() const {
  std::lock_guard lock(m_);
  return session_;
}

void SessionCell::set(std::shared_ptr<libpeerweave::Session> session) {
  std::lock_guard lock(m_);
  session_ = std::move(session);
}

StreamServer make_stream_server(rt::http::Client http, StreamLimits limits,
                                std::shared_ptr<const StreamEngineSide> engine) {
  if (!engine) engine = engine_stream_side();
  // The values fill StreamServer by position, so their order must match its fields: the two atomic
  // bools, all_paused and read_ahead_to_end, would swap without a compile error.
  return StreamServer{std::make_shared<RwSlot<Registry>>(),
                      std::make_shared<SessionCell>(),
                      std::make_shared<RwSlot<std::optional<std::filesystem::path>>>(),
                      std::make_shared<MutexSlot<std::set<std::size_t>>>(),
                      std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<MutexSlot<std::map<std::string, LingeringTorrent>>>(),
                      std::make_shared<std::atomic<uint64_t>>(0),
                      std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<const StreamLimits>(std::move(limits)),
                      std::move(http),
                      std::move(engine)};
}

}  // namespace velmora_anime::torrent::engine
