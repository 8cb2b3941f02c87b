/*
 * Builds the process's HTTP clients from fixed settings, each pairing a config function with an
 * accessor. An accessor's first call builds its client through `build_or`, which turns to a
 * fallback when creation fails; later calls return the same object. The result of that first call
 * is kept for good, so a fallback is not replaced by a later attempt.
 */
#include "net/http_clients.hpp"

#include <chrono>
#include <string>

namespace velmora_anime {

using namespace std::chrono_literals;
using rt::http::Client;
using rt::http::ClientConfig;

namespace {

template <class Fallback>
Client build_or(ClientConfig config, Fallback fallback) {
  auto built = Client::create(std::move(config));
  return built ? std::move(built).value() : fallback();
}

}  // namespace

// The end of the fallback chain, so it cannot use `build_or` itself: on failure it returns a
// client that carries the creation error.
Client plain_client() {
  auto built = Client::create(ClientConfig{});
  if (!built) return Client::unavailable(std::move(built).error());
  return std::move(built).value();
}

Client client_or_plain(ClientConfig config) { return build_or(std::move(config), plain_client); }

ClientConfig app_client_config() {
  ClientConfig c;
  c.user_agent = "velmora-anime/0.2";
  c.timeout = 10s;
  c.max_idle_connections = 6;
  return c;
}

// The clients are never destroyed: they must outlive every task and static that may still use them
// at exit.

ClientConfig default_client_config() {
  // Sets a limit for connecting but leaves `timeout` at the library's default.
  ClientConfig c;
  c.user_agent = "velmora-anime/0.2";
  c.connect_timeout = 10s;
  c.max_idle_connections = 16;
  c.compression = false;
  return c;
}

ClientConfig provider_client_config() {
  ClientConfig c;
  c.user_agent = "velmora-anime/0.3";
  c.timeout = 7s;
  c.max_idle_connections = 12;
  return c;
}

ClientConfig torrent_index_client_config() {
  ClientConfig c;
  c.user_agent = "velmora-anime/0.3";
  // Connecting may use at most 0.8 s of the 7 s allowed in `timeout`.
  c.connect_timeout = 800ms;
  c.timeout = 7s;
  c.max_idle_connections = 10;
  c.pinned_hosts.push_back({std::string(kTorrentIndexHost), 443, std::string(kTorrentIndexAddress)});
  return c;
}

ClientConfig debrid_client_config() {
  ClientConfig c;
  c.user_agent = "VelmoraAnime/2";
  c.connect_timeout = 5s;
  c.timeout = 12s;
  return c;
}

ClientConfig offline_download_client_config() {
  ClientConfig c;
  c.connect_timeout = 10s;
  // Bounds each wait for data instead of setting `timeout`, so a long download that keeps
  // receiving is not held to a fixed total here.
  c.read_timeout = 30s;
  c.max_idle_connections = 4;
  c.compression = false;
  return c;
}

const Client& default_client() {
  static const Client& client = *new Client(build_or(default_client_config(), plain_client));
  return client;
}

const Client& provider_client() {
  static const Client& client = *new Client(build_or(provider_client_config(), plain_client));
  return client;
}

const Client& torrent_index_client() {
  // The lambda's deduced return type makes this a copy of the provider client, which is built only
  // if the fallback is needed. That client has neither the pinned host nor the 800 ms connect
  // limit.
  static const Client& client =
      *new Client(build_or(torrent_index_client_config(), [] { return provider_client(); }));
  return client;
}

const Client& debrid_client() {
  static const Client& client = *new Client(build_or(debrid_client_config(), plain_client));
  return client;
}

const Client& offline_download_client() {
  static const Client& client = *new Client(build_or(offline_download_client_config(), plain_client));
  return client;
}

}  // namespace velmora_anime
