#include "support/opentracker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

constexpr const char* kProgram = "/usr/bin/opentracker";

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A port free for TCP and UDP at once on `ip`, as far as can be told without holding it.
std::uint16_t pick_port(const std::string& ip) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = address(ip, 0);
    if (::bind(tcp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    socklen_t len = sizeof a;
    ::getsockname(tcp.fd, reinterpret_cast<sockaddr*>(&a), &len);
    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    if (::bind(udp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return ntohs(a.sin_port);
  }
  throw std::runtime_error("no free port for opentracker");
}

// 40 random hex digits.
std::string random_hex_hash() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 5; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    out += buf;
  }
  return out;
}

std::string percent_encode_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += "%" + hex.substr(i, 2);
  return out;
}

// One blocking HTTP/1.0 GET on `ip`; the body, or empty when the connection failed.
std::string http_get(const std::string& ip, std::uint16_t port, const std::string& target) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  timeval tv{5, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = address(ip, port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
  std::string resp;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  const auto body = resp.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : resp.substr(body + 4);
}

}  // namespace

bool Opentracker::available() { return ::access(kProgram, X_OK) == 0; }

Opentracker::Opentracker(std::vector<std::string> info_hashes_hex, std::string ip) : ip_(std::move(ip)) {
  if (info_hashes_hex.empty()) throw std::invalid_argument("opentracker needs at least one info hash");
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-opentracker-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // Run as root it changes into this folder and drops to "nobody", who must still read it.
  ::chmod(dir_.c_str(), 0755);
  // A hash only this instance serves, listed last: an answer for it comes from our process with its
  // whole whitelist loaded, never from another program that took the port.
  const std::string own_hash = random_hex_hash();
  {
    std::ofstream wl(dir_ + "/whitelist.txt");
    for (const auto& h : info_hashes_hex) wl << h << "\n";
    wl << own_hash << "\n";
  }
  ::chmod((dir_ + "/whitelist.txt").c_str(), 0644);

  // opentracker takes no listening socket from us, so the port is picked free and may be taken
  // before it binds; it then exits at once, and a fresh port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = pick_port(ip_);
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {kProgram, "-i", ip_, "-p", port, "-P", port,
                                     "-w", "whitelist.txt", "-d", dir_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    const int rc = ::posix_spawn(&pid_, kProgram, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      stop();
      throw std::runtime_error("cannot start opentracker");
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // it could not bind the port
      }
      // A probe peer on port 1, registered and removed again.
      const std::string body = register_peer(own_hash, 1);
      if (body.find("8:interval") != std::string::npos && body.find("failure reason") == std::string::npos) {
        register_peer(own_hash, 1, "stopped");
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("opentracker did not become ready");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  stop();
  throw std::runtime_error("opentracker found no free port in 5 attempts");
}

Opentracker::~Opentracker() { stop(); }

void Opentracker::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::remove((dir_ + "/whitelist.txt").c_str());
    ::rmdir(dir_.c_str());
    dir_.clear();
  }
}

std::string Opentracker::http_url() const { return "http://" + ip_ + ":" + std::to_string(port_) + "/announce"; }
std::string Opentracker::udp_url() const { return "udp://" + ip_ + ":" + std::to_string(port_); }

std::string Opentracker::register_peer(const std::string& info_hash_hex, std::uint16_t peer_port, const std::string& event) {
  // opentracker tells peers apart by address and port; the peer id only has to be 20 bytes.
  std::string target = "/announce?info_hash=" + percent_encode_hex(info_hash_hex) +
                       "&peer_id=-XX0001-abcdefghijkl&port=" + std::to_string(peer_port) +
                       "&uploaded=0&downloaded=0&left=1000&compact=1";
  if (!event.empty()) target += "&event=" + event;
  return http_get(ip_, port_, target);
}

}  // namespace test_support
