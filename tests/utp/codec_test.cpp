// Packet codec: parsing, writing, extension chains, payload rules and sequence-number order.
#include <gtest/gtest.h>

#include <vector>

#include "libpeerweave-utp/message.hpp"
#include "libpeerweave-utp/raw.hpp"
#include "libpeerweave-utp/error.hpp"

namespace libpeerweave::utp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 20-byte uTP header with fixed field values. The high half of b0 is the packet type and the low
// half the version, so 0x21 is type 2, version 1. Numbers are big-endian, and bytes 8 to 11, the
// timestamp difference, stay zero.
Bytes header_bytes(std::uint8_t b0, std::uint8_t first_ext = 0) {
  Bytes b(20, 0);
  b[0] = b0;
  b[1] = first_ext;
  b[2] = 0x12, b[3] = 0x34;                           // connection id
  b[4] = 0, b[5] = 0, b[6] = 1, b[7] = 0;             // timestamp 256
  b[12] = 0, b[13] = 1, b[14] = 0, b[15] = 0;         // window 65536
  b[16] = 0xFF, b[17] = 0xFE, b[18] = 0x00, b[19] = 7;  // seq 65534, ack 7
  return b;
}

// The left side is taken by value, so a chain such as header + extension header + body grows one
// copy from left to right.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each datagram goes through both parsers. The header parser judges the layout alone, while the
// message parser also applies the payload rules, so an empty ST_DATA or an ST_STATE with a payload
// passes the first and fails the second.
TEST(UtpCodec, ParseTable) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool ok;
    // 20, plus two bytes and the body for each extension: a selective ACK of 4 bytes gives 20 + 2
    // + 4 = 26. Rows that must not parse hold 0, which is not compared.
    std::size_t header_len;
    bool message_ok;
  };
  // Header byte 1 names the type of the first extension. Each extension then starts with the type
  // of the next one and its own body length, and type 0 ends the chain. In "chain past the end"
  // the selective ACK is complete, but its first byte promises a type 3 extension where the
  // datagram has no bytes left.
  const Case cases[] = {
      {"19 bytes", Bytes(19, 0x21), false, 0, false},
      {"bare ST_STATE", header_bytes(0x21), true, 20, true},
      {"ST_SYN v1", header_bytes(0x41), true, 20, true},
      {"version 2", header_bytes(0x42), false, 0, false},
      {"type 5", header_bytes(0x51), false, 0, false},
      {"ST_DATA empty", header_bytes(0x01), true, 20, false},
      {"ST_DATA one byte", header_bytes(0x01) + Bytes{9}, true, 20, true},
      {"ST_STATE with payload", header_bytes(0x21) + Bytes{9}, true, 20, false},
      {"sack len 4", header_bytes(0x21, 1) + Bytes{0, 4, 1, 2, 3, 4}, true, 26, true},
      {"sack len 12", header_bytes(0x21, 1) + Bytes{0, 12} + Bytes(12, 0xFF), true, 34, true},
      {"close reason len 2 skipped", header_bytes(0x21, 3) + Bytes{0, 2, 0, 1}, true, 24, true},
      {"unknown ext skipped", header_bytes(0x21, 9) + Bytes{0, 1, 0}, true, 23, true},
      {"chain past the end", header_bytes(0x21, 1) + Bytes{3, 4, 1, 2, 3, 4}, false, 0, false},
      {"one byte of ext header", header_bytes(0x21, 1) + Bytes{0}, false, 0, false},
      {"ext body truncated", header_bytes(0x21, 1) + Bytes{0, 8, 1, 2}, false, 0, false},
  };
  for (const auto& c : cases) {
    auto p = utp_deserialize_header(c.datagram);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (p) {
      EXPECT_EQ(p->header_len, c.header_len) << c.name;
    }
    EXPECT_EQ(utp_deserialize_message(c.datagram).has_value(), c.message_ok) << c.name;
  }
}

TEST(UtpCodec, FieldsAndExtensions) {
  auto p = utp_deserialize_header(header_bytes(0x41));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.htype, UtpPacketType::ST_SYN);
  EXPECT_EQ(p->header.connection_id, 0x1234);
  EXPECT_EQ(p->header.timestamp_microseconds, 256u);
  EXPECT_EQ(p->header.wnd_size, 65536u);
  EXPECT_EQ(p->header.seq_nr, 65534);
  EXPECT_EQ(p->header.ack_nr, 7);

  // The bit length follows the body on the wire, 4 bytes or 32 bits, while the stored array keeps
  // eight bytes with the rest zero.
  auto s4 = utp_deserialize_header(header_bytes(0x21, 1) + Bytes{0, 4, 1, 2, 3, 4});
  ASSERT_TRUE(s4 && s4->header.extensions.selective_ack);
  EXPECT_EQ(s4->header.extensions.selective_ack->bit_len, 32u);
  EXPECT_EQ(s4->header.extensions.selective_ack->data, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 0, 0, 0, 0}));

  // A body longer than the array still reports its full length, 12 * 8 = 96 bits, but only the
  // first eight bytes are kept, hence 64 ones.
  auto s12 = utp_deserialize_header(header_bytes(0x21, 1) + Bytes{0, 12} + Bytes(12, 0xFF));
  ASSERT_TRUE(s12 && s12->header.extensions.selective_ack);
  EXPECT_EQ(s12->header.extensions.selective_ack->bit_len, 96u);
  EXPECT_EQ(s12->header.extensions.selective_ack->count_ones(), 64u);

  // The reason is read big-endian from the last two bytes of the 4-byte body; 0xAA and 0xBB before
  // it must not leak into the value.
  auto cr = utp_deserialize_header(header_bytes(0x11, 3) + Bytes{0, 4, 0xAA, 0xBB, 0x01, 0x02});
  ASSERT_TRUE(cr && cr->header.extensions.close_reason);
  EXPECT_EQ(*cr->header.extensions.close_reason, 0x0102);
}

// The plain header needs 20 bytes, the selective ACK 2 + 8 = 10 more and the close reason 2 + 4 =
// 6 more. Only a buffer too small for the plain header is an error; an extension that does not fit
// is left out. With both set, 35 bytes hold the header and the selective ACK (30), and 36 hold
// everything.
TEST(UtpCodec, SerializeTable) {
  UtpHeader h;
  h.htype = UtpPacketType::ST_STATE;
  h.connection_id = 7;
  h.seq_nr = 65535;
  h.ack_nr = 3;
  h.wnd_size = 1 << 20;
  SelectiveAck sack;
  sack.set_bit(0);
  sack.set_bit(9);
  struct Case {
    bool with_sack;
    bool with_reason;
    std::size_t buf;
    std::size_t len;  // 0: error
    // The first extension's type as written in the header: 0 for none, 1 for the selective ACK, 3
    // for the close reason.
    std::uint8_t byte1;
  };
  const Case cases[] = {
      {false, false, 19, 0, 0}, {false, false, 20, 20, 0}, {true, false, 29, 20, 0}, {true, false, 30, 30, 1},
      {false, true, 26, 26, 3}, {true, true, 35, 30, 1},    {true, true, 36, 36, 1},
  };
  for (const auto& c : cases) {
    UtpHeader x = h;
    if (c.with_sack) x.extensions.selective_ack = sack;
    if (c.with_reason) x.extensions.close_reason = 264;
    // The filler differs from each value expected in byte 1, so a header that leaves that byte
    // unwritten fails the check, even where 0 is expected.
    Bytes buf(c.buf, 0xEE);
    auto n = utp_serialize_header(x, buf);
    if (c.len == 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message, "serialize: too small buffer");
      continue;
    }
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.len);
    EXPECT_EQ(buf[1], c.byte1);
    // Whatever was written parses back to what fitted.
    auto back = utp_deserialize_header(std::span(buf.data(), *n));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->header_len, *n);
    EXPECT_EQ(back->header.seq_nr, 65535);
    // A length of 26 is the header with the close reason alone, so the selective ACK can be
    // present only from 30 bytes up.
    EXPECT_EQ(back->header.extensions.selective_ack.has_value(), c.with_sack && *n >= 30);
    EXPECT_EQ(back->header.extensions.close_reason.has_value(), c.with_reason && (*n == 36 || *n == 26));
    // With both extensions written, the selective ACK comes first, and its leading byte at offset
    // 20 must link to the close reason, type 3.
    if (*n == 36) {
      EXPECT_EQ(buf[20], 3);
    }
  }
}

// The difference is a - b taken modulo 65536 and brought into the signed 16-bit range. For 10000
// and 60000 that is -50000 + 65536 = 15536, so 10000 counts as the later number.
TEST(UtpCodec, SequenceOrderAcrossTheWrap) {
  struct Case {
    std::uint16_t a, b;
    std::int64_t d;
  };
  const Case cases[] = {
      {0, 0, 0},       {0, 65535, 1},       {65535, 0, -1},    {1025, 0, 1025},  {0, 1025, -1025},
      {2, 65534, 4},   {10000, 60000, 15536}, {60000, 10000, -15536},
      // Far apart numbers order by their short way round, so a window of thousands of packets
      // keeps its order across the wrap.
      {64000, 0, -1536}, {5000, 65000, 5536},
  };
  for (const auto& c : cases) EXPECT_EQ(utp_seq_cmp(c.a, c.b), c.d) << c.a << " vs " << c.b;
}

// Codes in the gaps between known reasons, such as 17 and 300, get a name too, so a value sent by
// a peer can be printed whatever it is.
TEST(UtpCodec, TextForms) {
  EXPECT_EQ(close_reason_name(0), "none");
  EXPECT_EQ(close_reason_name(16), "too_many_files");
  EXPECT_EQ(close_reason_name(17), "unknown");
  EXPECT_EQ(close_reason_name(256), "encryption_error");
  EXPECT_EQ(close_reason_name(288), "pex_too_frequent");
  EXPECT_EQ(close_reason_name(300), "unknown");
  EXPECT_EQ(fmt_close_reason(264), "close reason: invalid_piece_message (264)");
  UtpMessage m;
  m.header.htype = UtpPacketType::ST_DATA;
  m.header.seq_nr = 5;
  m.header.ack_nr = 4;
  m.header.wnd_size = 100;
  m.payload = {1, 2, 3};
  EXPECT_EQ(fmt_utp_message(m), "ST_DATA:seq_nr=5:ack_nr=4:wnd_size=100:payload_len=3");
}

TEST(UtpCodec, RecordForms) {
  using K = UtpError::Kind;
  // The error number and its text are both taken from the system here, so the expected strings
  // hold whatever wording the platform uses.
  const std::error_code refused(ECONNREFUSED, std::system_category());
  const std::string os = "Os { code: " + std::to_string(ECONNREFUSED) + ", message: \"" + refused.message() + "\" }";
  // The two-number kinds print their arguments in constructor order under the field names of that
  // kind.
  const std::pair<UtpError, std::string> errors[] = {
      {UtpError(K::TaskCancelled), "TaskCancelled"},
      {UtpError::with_io(K::ErrorSendingSyn, refused), "ErrorSendingSyn(" + os + ")"},
      {UtpError::with_io(K::Recv, refused), "Recv(" + os + ")"},
      {UtpError(K::BugTooSmallBuffer, 3, 9), "BugTooSmallBuffer { out_buf_len: 3, len: 9 }"},
      {UtpError(K::BugInBufferComputations, 4, 5), "BugInBufferComputations { user_tx_buflen: 4, segmented_len: 5 }"},
      {UtpError(K::BugTruncateFront, 1, 2), "BugTruncateFront { skipped: 1, count: 2 }"},
      {UtpError(K::BugAssemblerMissingSlot, 7), "BugAssemblerMissingSlot(7)"},
      {UtpError(K::ValidateMtuTooLow, 40, 49), "ValidateMtuTooLow { link_mtu: 40, min_mtu: 49 }"},
  };
  for (const auto& [e, form] : errors) EXPECT_EQ(e.record_form(), form);
  // The message keeps the sentence with the numbers in place.
  EXPECT_EQ(UtpError(K::ValidateMtuTooLow, 40, 49).message(),
            "provided link_mtu (40) too low, not enough for even 1-byte IPv4 packets (min 49)");
  // The detail is printed as a quoted string, so quotes inside it must come out escaped.
  UtpError dual(K::Dualstack);
  dual.detail = "no \"v6\"";
  EXPECT_EQ(dual.record_form(), "Dualstack(\"no \\\"v6\\\"\")");

  Extensions x;
  EXPECT_EQ(record_form(x), "Extensions { selective_ack: None, close_reason: None }");
  SelectiveAck sack;
  sack.set_bit(0);
  // The length is set by hand to differ from the array's 64 bits: the form must print all eight
  // data bytes but the stated length of 32.
  sack.bit_len = 32;
  x.selective_ack = sack;
  x.close_reason = 3;
  EXPECT_EQ(record_form(x), "Extensions { selective_ack: Some(SelectiveAck { data: [1, 0, 0, 0, 0, 0, 0, 0], len: 32 }), "
                            "close_reason: Some(3) }");
}

}  // namespace
}  // namespace libpeerweave::utp
