// The client over real TLS: a Python HTTPS server on loopback with a certificate made for the test,
// trusted through the CA-bundle test switch.

#include "run_task.hpp"

#include <rt/http_client.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// The Python server as a child process; killed (by its own pid) when the test ends.
class TlsServer {
 public:
  TlsServer(const fs::path& cert, const fs::path& key) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/tests/rt_http/tls_server.py";
    std::vector<std::string> argv{"/usr/bin/python3", script, cert.string(), key.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("could not start python3");
    FILE* from = fdopen(out[0], "r");
    if (fscanf(from, "%hu", &port_) != 1) port_ = 0;
    fclose(from);
  }
  ~TlsServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

TEST(HttpClientTls, ChecksTheCertificateNameOfAPinnedHost) {
  setenv("no_proxy", "*", 1);
  fs::path dir = fs::temp_directory_path() / ("velmora-tls-" + std::to_string(getpid()));
  fs::create_directories(dir);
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

  fs::remove_all(dir);
}

}  // namespace
