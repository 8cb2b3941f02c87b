#pragma once
// Log targets of the DHT modules.

#include <rt/log.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace libpeerweave::dht {

inline constexpr std::string_view kDhtTarget = "libpeerweave_dht::dht";
inline constexpr std::string_view kRoutingTableTarget = "libpeerweave_dht::routing_table";
inline constexpr std::string_view kPeerStoreTarget = "libpeerweave_dht::peer_store";
inline constexpr std::string_view kPersistenceTarget = "libpeerweave_dht::persistence";

// A DEBUG span of the DHT, child of the current span (made where this is called).
inline rt::log::Span dht_span(std::string name, std::string fields = {},
                              std::string_view target = kDhtTarget) {
  return {rt::log::Level::debug, std::string(target), std::move(name), std::move(fields)};
}

template <class... A>
void log_trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  rt::log::trace(target, f, std::forward<A>(args)...);
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  rt::log::debug(target, f, std::forward<A>(args)...);
}

}  // namespace libpeerweave::dht
