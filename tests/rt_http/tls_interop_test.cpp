// The client over real TLS: a Python HTTPS server on loopback with a certificate made for the test,
// trusted through the CA-bundle test switch.

#include "run_task.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

#include <rt/http_client.hpp>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace http = rt::http;
namespace fs = std::filesystem;
using rt_http_test::run_task;

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The Python server as a child process; its first line is its port.
class TlsServer {
 public:
  TlsServer(const fs::path& cert, const fs::path& key)
      : child_({"/usr/bin/python3", std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/tests/rt_http/tls_server.py",
                cert.string(), key.string()}) {
    if (auto line = child_.read_line(std::chrono::seconds(30))) port_ = static_cast<std::uint16_t>(std::stoul(*line));
  }
  std::uint16_t port() const { return port_; }

 private:
  test_support::ChildProcess child_;
  std::uint16_t port_ = 0;
};

TEST(HttpClientTls, ChecksTheCertificateNameOfAPinnedHost) {
  setenv("no_proxy", "*", 1);
  test_support::TempDir dir("velmora-tls");
  auto cert = dir / "cert.pem", key = dir / "key.pem";
  ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                 "-keyout", key.string(), "-out", cert.string(), "-subj", "/CN=index.example",
                 "-addext", "subjectAltName=DNS:index.example"}),
            0);
  // Read at the first request of the process, which is below.
  setenv("VELMORA_TEST_CA_BUNDLE", cert.c_str(), 1);

  TlsServer server(cert, key);
  ASSERT_NE(server.port(), 0);
  http::ClientConfig config;
  config.timeout = std::chrono::seconds(20);
  config.pinned_hosts = {{"index.example", server.port(), "127.0.0.1"},
                         {"other.example", server.port(), "127.0.0.1"}};
  auto client = http::Client::create(config);
  ASSERT_TRUE(client);
  auto base = [&](const char* host) { return "https://" + std::string(host) + ":" + std::to_string(server.port()); };

  // Several TLS records per read exercise data that waits inside the TLS layer rather than the socket.
  constexpr int kSize = 3 << 20;
  auto r = run_task(client->send(http::Request::get(base("index.example") + "/size/" + std::to_string(kSize))));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->body.size(), static_cast<std::size_t>(kSize));
  for (int i = 0; i < kSize; i += 4099) ASSERT_EQ(static_cast<unsigned char>(r->body[i]), i % 251) << i;

  auto wrong = run_task(client->send(http::Request::get(base("other.example") + "/size/2")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, http::Errc::tls) << wrong.error().message;
}

}  // namespace
