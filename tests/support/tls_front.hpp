#pragma once
// A TLS front for the fixture servers, so that the program's real clients, with their fixed
// https:// service addresses, can be pointed at local fixtures through the HTTP client's test
// switches.
//
// The front listens on 127.0.0.1 (or an address given), answers the TLS handshake of any host name with a certificate
// made on the spot for that name (signed by a certificate authority made for this process), and
// relays the plain bytes of each connection to the fixture server it is pointed at.
//
//   test_support::FixtureServer server;
//   test_support::route_https_to(server);   // before the process's first request
//   server.route("/v1", Reply::json("{}")); // https://api.example.org/v1 now lands here

#include "support/fixture_server.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace test_support {

class TlsFront {
 public:
  // Listening on `ip` (one of this host's addresses) when constructed, on its own thread.
  explicit TlsFront(const std::string& ip = "127.0.0.1");
  ~TlsFront();  // stops the thread; open connections are closed
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // A PEM file holding the certificate authority every host certificate is signed by.
  [[nodiscard]] const std::string& ca_file() const;
  // Relays new connections to 127.0.0.1:`port`; connections still open to the previous one are
  // closed, so that no pooled connection reaches a fixture that is gone.
  void set_upstream(std::uint16_t port);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sends every https request of this process on port 443 to `server`, through one process-wide
// front: the first call sets VELMORA_TEST_CONNECT_TO and VELMORA_TEST_CA_BUNDLE, which the HTTP
// client reads at the process's first request, so call it before any request is sent. Later calls
// point the front at another server.
void route_https_to(const FixtureServer& server);

}  // namespace test_support
