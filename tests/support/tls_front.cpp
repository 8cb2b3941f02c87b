/*
 * Ends TLS in front of a plain HTTP server, so that tests can make https requests to any host
 * name. setup() makes a throwaway authority and writes it to a file for clients, and leaf
 * certificates are made during the handshake for the name the client asks for. One thread runs the
 * io_context, on which accept_loop() starts a relay per connection and two pumps copy its bytes
 * each way. set_upstream() changes the target from outside by way of an atomic port and a job
 * posted to that thread. route_https_to() keeps one front for the whole process and points it at
 * the given server.
 */
#include "support/tls_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// Nothing else in the program uses Asio's TLS streams; their code is compiled here once.
#include <boost/asio/ssl/impl/src.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as values instead of exceptions. An exception leaving a detached coroutine
// would come out of io.run() and end the process.
constexpr auto kTlsFrontTuple = asio::as_tuple(asio::use_awaitable);

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS front: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and the certificate itself are handed over because some extensions take their value
  // from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext() stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `name` with `key`, signed by `issuer_key` (self-signed when `issuer` is null).
Cert make_cert(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Random, so that certificates from the same authority differ in their serial numbers.
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, which leaves room for clocks that differ a little, until two days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate signs itself; its subject has to be set by now, as the next
  // line copies it into the issuer field.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients compare the host name with this entry, not merely with the common name.
    std::string san = "DNS:" + name;
    add_ext(cert.get(), signer, NID_subject_alt_name, san.c_str());
  }
  // Comes last, because the signature covers all the fields set above.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

// Holds what the front's thread works with. The io_context is declared first and so destroyed
// last, after the acceptor and the sockets that are bound to it.
struct TlsFront::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  ssl::context tls{ssl::context::tls_server};
  std::uint16_t port = 0;
  // Written by the caller of set_upstream() and read by relay() on the io thread.
  std::atomic<std::uint16_t> upstream{0};
  std::string ca_path;
  std::thread thread;

  Key ca_key, leaf_key;
  Cert ca_cert;
  std::mutex certs_mutex;  // guards `certs`; the handshake callback runs on the io thread only
  std::map<std::string, Cert> certs;

  // Open relays, on the io thread only; closed when the upstream changes.
  std::set<std::shared_ptr<tcp::socket>> open;

  // Makes each name's certificate once. The map keeps ownership and drops no entry, so the
  // returned pointer stays good as long as the State does.
  X509* cert_for(const std::string& name) {
    std::lock_guard lock(certs_mutex);
    auto it = certs.find(name);
    if (it == certs.end())
      it = certs.emplace(name, make_cert(name, leaf_key.get(), ca_cert.get(), ca_key.get(), false)).first;
    return it->second.get();
  }

  // Runs during the handshake, once the client has named its host, and puts that name's
  // certificate on this one connection. All leaf certificates share leaf_key.
  static int on_server_name(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<State*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    X509* cert = self->cert_for(name ? name : "localhost");
    SSL_use_certificate(ssl, cert);
    SSL_use_PrivateKey(ssl, self->leaf_key.get());
    return SSL_TLSEXT_ERR_OK;
  }

  void setup() {
    ca_key.reset(EVP_EC_gen("P-256"));
    leaf_key.reset(EVP_EC_gen("P-256"));
    check(ca_key && leaf_key, "key");
    ca_cert = make_cert("velmora test authority", ca_key.get(), nullptr, ca_key.get(), true);
    // The process id keeps the files of different processes apart, and the object's address those
    // of several fronts in one process.
    ca_path = (std::filesystem::temp_directory_path() /
               ("velmora-test-ca-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".pem"))
                  .string();
    FILE* f = std::fopen(ca_path.c_str(), "w");
    check(f != nullptr, "writing the authority");
    PEM_write_X509(f, ca_cert.get());
    std::fclose(f);

    SSL_CTX* ctx = tls.native_handle();
    // A default certificate for clients that send no server name.
    SSL_CTX_use_certificate(ctx, cert_for("localhost"));
    SSL_CTX_use_PrivateKey(ctx, leaf_key.get());
    SSL_CTX_set_tlsext_servername_callback(ctx, &State::on_server_name);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);
  }

  // Copies bytes one way until either side ends, then closes both.
  template <class From, class To>
  static asio::awaitable<void> pump(From& from, To& to, std::shared_ptr<tcp::socket> plain,
                                    std::shared_ptr<ssl::stream<tcp::socket>> secure) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTlsFrontTuple);
      if (ec) break;
      // Writes all n bytes before the next read, so a slow receiver holds the sender back and
      // nothing piles up here.
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), kTlsFrontTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Closing both sockets makes the other direction's pending read or write fail, which ends that
    // pump as well.
    plain->close(ignored);
    secure->lowest_layer().close(ignored);
  }

  asio::awaitable<void> relay(tcp::socket socket) {
    auto secure = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), tls);
    auto [hec] = co_await secure->async_handshake(ssl::stream_base::server, kTlsFrontTuple);
    // Returning here or after a failed connect lets go of the last owner of the client's socket,
    // which closes it.
    if (hec) co_return;
    auto plain = std::make_shared<tcp::socket>(io);
    tcp::endpoint to(asio::ip::make_address("127.0.0.1"), upstream.load());
    auto [cec] = co_await plain->async_connect(to, kTlsFrontTuple);
    if (cec) co_return;
    open.insert(plain);
    // One direction runs on its own and the other inside this coroutine. Each pump holds both
    // shared pointers, as its references point into those sockets and either pump may finish last.
    asio::co_spawn(io, pump(*secure, *plain, plain, secure), asio::detached);
    co_await pump(*plain, *secure, plain, secure);
    open.erase(plain);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTlsFrontTuple);
      if (ec) co_return;
      asio::co_spawn(io, relay(std::move(socket)), asio::detached);
    }
  }
};

// Port 0 lets the system choose a free port, which is read back after the bind. The socket is
// listening before the constructor returns, so clients can connect at once. The accept loop is
// queued before the thread starts, because io.run() returns immediately when there is no work.
TlsFront::TlsFront(const std::string& ip) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.setup();
  tcp::endpoint endpoint(asio::ip::make_address(ip), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

TlsFront::~TlsFront() {
  state_->io.stop();
  // Joined before the State goes away, since the thread still uses it until run() returns.
  state_->thread.join();
  std::remove(state_->ca_path.c_str());
}

std::uint16_t TlsFront::port() const { return state_->port; }

const std::string& TlsFront::ca_file() const { return state_->ca_path; }

void TlsFront::set_upstream(std::uint16_t port) {
  State& s = *state_;
  // Setting the same port again leaves open connections alone.
  if (s.upstream.exchange(port) == port) return;
  // Shared: a post that runs after the time limit still has its promise.
  auto done = std::make_shared<std::promise<void>>();
  // The set of relays belongs to the io thread, so the closing happens there and the caller waits
  // for it. Calling this from the io thread itself would block the very job it waits for. Each
  // closed socket ends its pumps, which also close the client's side, so clients have to connect
  // anew and then reach the new upstream.
  asio::post(s.io, [&s, done] {
    boost::system::error_code ignored;
    for (const auto& plain : s.open) plain->close(ignored);
    done->set_value();
  });
  if (done->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("the TLS front did not drop its connections");
}

void route_https_to(const FixtureServer& server) {
  // Made on the first call only. The front keeps its port, so the variables set here stay right
  // when later calls merely change the upstream.
  static TlsFront* front = [] {
    auto* f = new TlsFront();  // lives until the process ends, as the switches it set do
    // Its authority's file goes when the process ends.
    static const struct RemovedAtExit {
      std::string path;
      // The front is never deleted, so its own destructor does not remove the file.
      ~RemovedAtExit() { std::remove(path.c_str()); }
    } ca{f->ca_file()};
    std::string connect_to = ":443:127.0.0.1:" + std::to_string(f->port());
    setenv("VELMORA_TEST_CONNECT_TO", connect_to.c_str(), 1);
    setenv("VELMORA_TEST_CA_BUNDLE", f->ca_file().c_str(), 1);
    return f;
  }();
  front->set_upstream(server.port());
}

}  // namespace test_support
