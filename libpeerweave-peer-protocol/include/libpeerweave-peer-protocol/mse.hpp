#pragma once
// Message Stream Encryption (protocol encryption): the Diffie-Hellman exchange, the plain-text or
// RC4 negotiation, and the stream halves both roles produce.
//
// Fixed choices peers see: the initiator sends 0..16 random bytes of PadA and no PadC; the
// responder sends no PadB or PadD, picks RC4 whenever it is offered, and picks its key so that the
// shared secret does not start with a zero byte. Every read and write of a
// handshake is bounded by `timeout` on its own, with the step's label.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "libpeerweave-peer-protocol/peer_stream.hpp"

namespace libpeerweave {

inline constexpr std::uint32_t kCryptoPlain = 0x01;
inline constexpr std::uint32_t kCryptoRc4 = 0x02;

struct MseHalves {
  std::unique_ptr<PeerReader> reader;
  std::unique_ptr<PeerWriter> writer;
  bool is_rc4 = false;
  InfoHash info_hash;  // the torrent the handshake was keyed with
};

using Duration = std::chrono::steady_clock::duration;

// Initiator. `initial_payload` (at most 65,535 bytes; our BitTorrent handshake) travels inside
// step 3, so the caller next reads the peer's handshake from the returned reader.
// `zero_led_secret`, when given, is set once the shared secret is known: whether it starts with a
// zero byte, which libtorrent 2.0 keys wrongly and answers by dropping the connection.
rt::Task<EngineResult<MseHalves>> mse_handshake_outgoing(std::unique_ptr<PeerReader> reader,
                                                         std::unique_ptr<PeerWriter> writer,
                                                         const InfoHash& info_hash, std::uint32_t crypto_provide,
                                                         std::vector<std::uint8_t> initial_payload, Duration timeout,
                                                         bool* zero_led_secret = nullptr);

// Responder, entered with the bytes already read from the connection in `buffer` (the start of
// the peer's public key). `lookup_req2` maps HASH("req2", info hash) to the torrent's info hash.
rt::Task<EngineResult<MseHalves>> mse_handshake_incoming(
    std::unique_ptr<PeerReader> reader, std::unique_ptr<PeerWriter> writer, std::vector<std::uint8_t> buffer,
    Duration timeout, std::function<std::optional<InfoHash>(const Id20& req2)> lookup_req2);

// Reads until `buffer` holds at least `min_len` bytes ("timeout reading mse handshake").
rt::Task<EngineResult<std::monostate>> mse_read_until(PeerReader& reader, std::vector<std::uint8_t>& buffer,
                                                      std::size_t min_len, Duration timeout);

// HASH("req2", info hash), what a responder compares against each torrent it serves.
Id20 mse_req2_hash(const InfoHash& info_hash);

}  // namespace libpeerweave
