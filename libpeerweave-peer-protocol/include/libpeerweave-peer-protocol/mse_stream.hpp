#pragma once
// The stream halves of a connection after an MSE handshake. The reader first hands out the bytes
// the handshake read past its end, then reads the transport; the writer encrypts through one
// reusable buffer. With RC4 every byte is run through the direction's keystream exactly once, in
// stream order; without it bytes pass unchanged.

#include <memory>
#include <optional>
#include <vector>

#include "libpeerweave-peer-protocol/mse_crypto.hpp"
#include "libpeerweave-peer-protocol/peer_stream.hpp"

namespace libpeerweave {

class MseReadStream final : public PeerReader {
 public:
  // `read_ahead`: bytes received past the handshake, still as they came from the network.
  MseReadStream(std::unique_ptr<PeerReader> inner, std::vector<std::uint8_t> read_ahead,
                std::optional<Rc4State> cipher);

  rt::Task<IoResult> read_some(std::array<MutByteSpan, 2> bufs) override;
  std::optional<IoResult> try_read_some(std::array<MutByteSpan, 2> bufs) override;

  [[nodiscard]] bool is_rc4() const { return cipher_.has_value(); }

 private:
  IoResult take_read_ahead(std::array<MutByteSpan, 2> bufs);
  void decrypt(std::array<MutByteSpan, 2> bufs, std::size_t n);

  std::vector<std::uint8_t> read_ahead_;
  std::size_t read_ahead_end_;
  std::unique_ptr<PeerReader> inner_;
  std::size_t read_ahead_pos_ = 0;
  std::optional<Rc4State> cipher_;
};

// At most 32 KiB of plaintext is taken per write, so the ciphertext buffer never grows past that.
inline constexpr std::size_t kMseMaxWrite = 32768;

class MseWriteStream final : public PeerWriter {
 public:
  MseWriteStream(std::unique_ptr<PeerWriter> inner, Rc4State cipher);

  // When ciphertext of an earlier call is still waiting (that call was cancelled, or the
  // transport took 0 bytes), this call only finishes writing it and answers the earlier count,
  // whatever `data` holds: callers repeat the same write after an interrupted one.
  rt::Task<IoResult> write_some(ByteSpan data) override;
  std::optional<IoResult> try_write_some(ByteSpan data) override;
  rt::Task<std::error_code> flush() override;
  rt::Task<std::error_code> shutdown() override;

  // Bytes of ciphertext not yet taken by the transport (for tests and diagnostics).
  [[nodiscard]] std::size_t pending_bytes() const { return buf_.size() - written_; }

 private:
  // Writes the waiting ciphertext; errors as write_some answers them.
  rt::Task<std::error_code> drain();
  // Encrypts the next chunk of `data` into the buffer when none waits.
  void take(ByteSpan data);
  // The count of a chunk fully written, and a clean buffer.
  IoResult done();

  std::vector<std::uint8_t> buf_;
  std::unique_ptr<PeerWriter> inner_;
  std::size_t written_ = 0;
  std::size_t accepted_ = 0;
  Rc4State cipher_;
};

// The MSE write half over `inner` with the outgoing keystream.
std::unique_ptr<PeerWriter> mse_stream_new(std::unique_ptr<PeerWriter> inner, Rc4State cipher);

}  // namespace libpeerweave
