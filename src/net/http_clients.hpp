#pragma once
// The application's shared HTTP clients. Each is built once, on first use, by whichever thread
// asks first (concurrent first callers wait for it), and then shared for the life of the process.
//
// They run on `rt::http::background_executor()`, an I/O thread of their own, so they work before,
// without and after the application's run time; `send` may be awaited from any executor and
// resumes the awaiting task on its own executor.

#include <rt/http_client.hpp>

#include <string_view>

namespace velmora_anime {

// The stream service's stream start. No compression.
[[nodiscard]] const rt::http::Client& default_client();
// The provider searches and downloads of source discovery.
[[nodiscard]] const rt::http::Client& provider_client();
// The torrent index's search and ".torrent" downloads, connecting to a fixed address instead of
// asking DNS. Falls back to `provider_client` when it cannot be built.
[[nodiscard]] const rt::http::Client& torrent_index_client();
// The Debrid requests and key test, and the provider search set.
[[nodiscard]] const rt::http::Client& debrid_client();
// The Keep Offline download. No compression; gives up after 30 s without data.
[[nodiscard]] const rt::http::Client& offline_download_client();

// The torrent index's host and the IPv4 address it is pinned to (port 443). The TLS certificate
// is still checked against the host name.
inline constexpr std::string_view kTorrentIndexHost = "nyaa.si";
inline constexpr std::string_view kTorrentIndexAddress = "186.2.163.20";

// A client with every setting at its default: the stand-in when a configured one cannot be built.
// When even that cannot start, its requests fail instead.
[[nodiscard]] rt::http::Client plain_client();
// `config` built, else `plain_client`; nothing is reported.
[[nodiscard]] rt::http::Client client_or_plain(rt::http::ClientConfig config);
// The application object's own client for covers and other direct requests.
[[nodiscard]] rt::http::ClientConfig app_client_config();

// The settings each client above is built from.
[[nodiscard]] rt::http::ClientConfig default_client_config();
[[nodiscard]] rt::http::ClientConfig provider_client_config();
[[nodiscard]] rt::http::ClientConfig torrent_index_client_config();
[[nodiscard]] rt::http::ClientConfig debrid_client_config();
[[nodiscard]] rt::http::ClientConfig offline_download_client_config();

}  // namespace velmora_anime
