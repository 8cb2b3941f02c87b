/*
 * Checks the message codec by feeding literal bencoded datagrams to the decoder and comparing the
 * resulting text, fields, re-encoded bytes or refusal message. Two small helpers split the work:
 * one turns a refusal into a string that tables can compare, the other expects success and hands
 * back the message. Tests that encode start from a decoded datagram or from a message built by
 * hand. The length prefixes inside the literals are part of the input, so an edited string needs
 * its prefix changed as well.
 */
#include <gtest/gtest.h>

#include "dht_test_support.hpp"

namespace {

using namespace dht_test;

// Gives the refusal text, or the word "accepted" when the datagram decodes, so one table can hold
// both outcomes.
std::string decode_error(std::string_view datagram) {
  auto r = krpc_decode_message(as_bytes(datagram));
  return r ? std::string("accepted") : r.error().message;
}

// For datagrams that must decode. A refusal fails the test but does not stop it: the caller goes
// on with a default Message.
Message decoded(std::string_view datagram) {
  auto r = krpc_decode_message(as_bytes(datagram));
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r ? std::move(*r) : Message{};
}

// The examples of the protocol description, byte for byte.
TEST(Krpc, ProtocolExamplesRoundTrip) {
  struct Case {
    std::string datagram;
    std::string text;
  };
  const Case cases[] = {
      {"d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe",
       "Message { kind: PingRequest { id: 6162636465666768696a30313233343536373839 }, transaction_id: \"aa\", "
       "version: None, ip: None }"},
      {"d1:rd2:id20:mnopqrstuvwxyz123456e1:t2:aa1:y1:re",
       "Message { kind: Response { values: None, id: 6d6e6f707172737475767778797a313233343536, nodes: None, "
       "nodes6: None, token: None }, transaction_id: \"aa\", version: None, ip: None }"},
      {"d1:ad2:id20:abcdefghij01234567896:target20:mnopqrstuvwxyz123456e1:q9:find_node1:t2:aa1:y1:qe",
       "Message { kind: FindNodeRequest { id: 6162636465666768696a30313233343536373839, target: "
       "6d6e6f707172737475767778797a313233343536, want: None }, transaction_id: \"aa\", version: None, ip: None }"},
      {"d1:ad2:id20:abcdefghij01234567899:info_hash20:mnopqrstuvwxyz123456e1:q9:get_peers1:t2:aa1:y1:qe",
       "Message { kind: GetPeersRequest { id: 6162636465666768696a30313233343536373839, info_hash: "
       "6d6e6f707172737475767778797a313233343536, want: None }, transaction_id: \"aa\", version: None, ip: None }"},
      {"d1:rd2:id20:abcdefghij01234567895:token8:aoeusnth6:valuesl6:axje.u6:idhtnmee1:t2:aa1:y1:re",
       "Message { kind: Response { values: Some([97.120.106.101:11893, 105.100.104.116:28269]), id: "
       "6162636465666768696a30313233343536373839, nodes: None, nodes6: None, token: Some(\"aoeusnth\") }, "
       "transaction_id: \"aa\", version: None, ip: None }"},
      {"d1:ad2:id20:abcdefghij012345678912:implied_porti1e9:info_hash20:mnopqrstuvwxyz1234564:porti6881e5:token8:"
       "aoeusnthe1:q13:announce_peer1:t2:aa1:y1:qe",
       "Message { kind: AnnouncePeer { id: 6162636465666768696a30313233343536373839, implied_port: 1, info_hash: "
       "6d6e6f707172737475767778797a313233343536, port: 6881, token: \"aoeusnth\" }, transaction_id: \"aa\", version: "
       "None, ip: None }"},
      {"d1:eli201e23:A Generic Error Ocurrede1:t2:aa1:y1:ee",
       "Message { kind: ErrorDescription { code: 201, description: \"A Generic Error Ocurred\" }, transaction_id: "
       "\"aa\", version: None, ip: None }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram);
    // One decoded message serves both checks: its text shows what was read, and encoding it again
    // must give back the same bytes.
    Message m = decoded(c.datagram);
    EXPECT_EQ(to_string(m), c.text);
    EXPECT_EQ(encode(m), c.datagram);  // the examples are written with sorted keys already
  }
}

// The input has its top-level keys in the order t, y, q, a; the output must have a, q, t, y. The
// second half builds a reply by hand to check the order inside "r" and the handling of empty and
// unset fields.
TEST(Krpc, WritesSortedKeysWhateverTheInputOrder) {
  Message m = decoded("d1:t2:aa1:y1:q1:q4:ping1:ad2:id20:abcdefghij0123456789ee");
  EXPECT_EQ(encode(m), "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe");

  Response r;
  r.id = id_of(1);
  // Nodes and values are set but empty, so they must still be written, as "0:" and "le". The
  // version is unset, so no "1:v" key may appear.
  r.nodes = CompactNodeInfo{};
  r.values = std::vector<SocketAddr>{};
  r.token = "tk";
  const std::string reply = encode(Message{r, "xy", std::nullopt, v4("1.2.3.4", 258)});
  // Port 258 is 1 * 256 + 2, hence the last two bytes 1, 2. The prefix is 7 + 6 + 3 = 16
  // characters long.
  EXPECT_EQ(reply.substr(0, 16), std::string("d2:ip6:") + bytes({1, 2, 3, 4, 1, 2}) + "1:r");
  EXPECT_NE(reply.find("2:id20:"), std::string::npos);
  EXPECT_LT(reply.find("5:nodes0:"), reply.find("5:token"));
  EXPECT_LT(reply.find("5:token"), reply.find("6:valuesle"));
  EXPECT_EQ(reply.find("1:v"), std::string::npos);
}

// Three states are kept apart: unset writes no key, None writes an empty list, and Both lists n4
// before n6. The last "e" in each searched string closes the arguments dictionary, not the list.
TEST(Krpc, WantIsWrittenOnlyWhenSet) {
  auto find_node = [](std::optional<Want> w) {
    return encode(Message{FindNodeRequest{id_of(1), id_of(2), w}, "aa", std::nullopt, std::nullopt});
  };
  EXPECT_EQ(find_node(std::nullopt).find("4:want"), std::string::npos);
  EXPECT_NE(find_node(Want::None).find("4:wantlee"), std::string::npos);
  EXPECT_NE(find_node(Want::Both).find("4:wantl2:n42:n6ee"), std::string::npos);
}

TEST(Krpc, WantTable) {
  struct Case {
    std::string list;
    std::optional<Want> want;
  };
  // Unknown names are skipped, repeats change nothing and order does not matter. A list with no
  // known name reads as None, which differs from an absent key. An integer in the list refuses the
  // whole message, marked here by nullopt.
  const Case cases[] = {{"l2:n62:n42:xxe", Want::Both}, {"l2:n42:n4e", Want::V4}, {"l2:n6e", Want::V6},
                        {"le", Want::None},            {"l1:xe", Want::None},    {"li4ee", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const std::string d = "d1:ad2:id20:abcdefghij01234567896:target20:mnopqrstuvwxyz1234564:want" + c.list +
                          "e1:q9:find_node1:t2:aa1:y1:qe";
    auto m = krpc_decode_message(as_bytes(d));
    if (!c.want) {
      EXPECT_FALSE(m.ok());
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(std::get<FindNodeRequest>(m->kind).want, c.want);
  }
}

TEST(Krpc, RefusalTable) {
  // A key and its value without the enclosing dictionary, so a case can place it in "a" or "r", or
  // write it twice to get a duplicate.
  const std::string id = "2:id20:abcdefghij0123456789";
  struct Case {
    std::string datagram;
    std::string error;  // the start of the refusal text, or "accepted"
  };
  // The "y" value decides which other keys are required: the same "q" beside "r" passes in a
  // response, while a request carrying both "a" and "r" is refused. Node entries have a fixed
  // size, 20 + 4 + 2 = 26 bytes for IPv4 and 20 + 16 + 2 = 38 for IPv6, so lengths of 27 and 40
  // leave a remainder. Method names are matched with case, so "Ping" is unknown.
  const Case cases[] = {
      {"d1:ad" + id + "e1:q4:ping1:rd" + id + "e1:t2:aa1:y1:qe",
       "cannot deserialize message as request, expected exactly \"a\" and \"q\" to be set. Message: RawMessage {"},
      {"d1:q4:ping1:rd" + id + "e1:t2:aa1:y1:re", "accepted"},  // a response may carry "q"
      {"d1:ad" + id + "e1:eli201e1:xe1:t2:aa1:y1:ee",
       "cannot deserialize message as error, expected exactly \"e\" to be set."},
      {"d1:t2:aa1:y1:re", "cannot deserialize message as response, expected exactly \"r\" to be set."},
      {"d1:ad" + id + "e1:q4:Ping1:t2:aa1:y1:qe", "unsupported method \"Ping\""},
      {"d1:ad" + id + "e1:q5:hello1:t2:aa1:y1:qe", "unsupported method \"hello\""},
      {"d1:ad" + id + "9:info_hash20:mnopqrstuvwxyz1234564:porti1e5:token1:xe1:q13:announce_peer1:t2:aa1:y1:qe",
       "missing field `implied_port`"},
      {"d1:ad" + id + "9:info_hash19:mnopqrstuvwxyz12345e1:q9:get_peers1:t2:aa1:y1:qe",
       "invalid length 19, expected a byte array of length 20"},
      {"d1:ad2:idi5ee1:q4:ping1:t2:aa1:y1:qe", "invalid type: integer, expected a byte array of length 20"},
      {"d1:rd" + id + "5:nodes27:" + std::string(27, 'n') + "e1:t2:aa1:y1:re", "invalid length 27, expected 26 bytes"},
      {"d1:rd" + id + "6:nodes640:" + std::string(40, 'n') + "e1:t2:aa1:y1:re", "invalid length 40, expected 38 bytes"},
      {"d1:rd" + id + "6:valuesl6:abcdef5:abcdeee1:t2:aa1:y1:re", "18 bytes for SocketAddrV6 or 6 bytes for SocketAddrV4"},
      {"d2:ip5:abcde1:rd" + id + "e1:t2:aa1:y1:re", "18 bytes for SocketAddrV6 or 6 bytes for SocketAddrV4"},
      {"d1:eli201e1:xi3ee1:t2:aa1:y1:ee", "invalid length 3, expected a list of an integer and a string"},
      {"d1:el1:xi3ee1:t2:aa1:y1:ee", "invalid type: byte string, expected an i32 error code"},
      {"d1:ad" + id + "e1:q4:ping1:t2:aa1:y1:qex", "bencode: 1 trailing bytes"},
      {"d1:ad" + id + "e1:q4:ping1:t2:aa1:y1:xe", "invalid value: \"x\", expected \"q\", \"e\" or \"r\" bencode string"},
      {"d1:ad" + id + "e1:q4:ping1:t2:aa1:y2:qqe", "invalid value: \"qq\""},
      {"d1:ad" + id + "e1:q4:ping1:y1:qe", "missing field `t`"},
      {"d1:ad" + id + "e1:q4:ping1:t2:aa1:t2:bb1:y1:qe", "duplicate field `t`"},
      {"d1:ad" + id + id + "e1:q4:ping1:t2:aa1:y1:qe", "duplicate field `id`"},
      {"d1:ad" + id + "e1:q4:ping1:t0:1:y1:qe", "accepted"},  // an empty "t" is read
      {"d1:ad" + id + "6:target1:x6:target1:ye1:q4:ping1:t2:aa1:y1:qe", "accepted"},  // keys a ping does not read
      {"d2:ro5:seed!1:ad" + id + "4:seedi1ee1:q4:ping1:t2:aa1:y1:qe", "accepted"},
      {"l1:ae", "invalid type: list, expected a dictionary"},
      {"d1:ad" + id + "e1:q4:ping1:t2:aa1:y1:q", "bencode: unexpected end of input"},
      {"", "bencode: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram);
    const std::string got = decode_error(c.datagram);
    // Only the start is compared, since some refusals go on to print the whole message. A text
    // shorter than expected still fails, because substr then returns all of it.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << got;
  }
}

TEST(Krpc, NestingLimitCountsTheTopLevelDictionary) {
  // The lists sit under "z", a key a ping has no use for, so the limit must hold for ignored
  // values too. With 127 lists the dictionary makes 128 levels, which is allowed; one more list
  // makes 129.
  auto nested = [](int lists) {
    return "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:q1:z" + std::string(lists, 'l') +
           std::string(lists, 'e') + "e";
  };
  EXPECT_EQ(decode_error(nested(127)), "accepted");
  EXPECT_NE(decode_error(nested(128)).find("nesting deeper than 128"), std::string::npos);
}

TEST(Krpc, AddressesKeepTheirFamily) {
  std::string v6addr(16, '\0');
  v6addr[15] = 1;
  // The port bytes 0x1a 0xe1 are 26 * 256 + 225 = 6881. In the values list, the "ab" after the
  // second address is its port, and the two "e"s close the list and the dictionary.
  const std::string d = "d2:ip18:" + v6addr + bytes({0x1a, 0xe1}) +
                        "1:rd2:id20:abcdefghij01234567896:valuesl6:abcdef18:" + v6addr + "abee1:t2:aa1:y1:re";
  Message m = decoded(d);
  ASSERT_TRUE(m.ip);
  EXPECT_EQ(to_string(*m.ip), "[::1]:6881");
  const auto& values = *std::get<Response>(m.kind).values;
  ASSERT_EQ(values.size(), 2U);
  EXPECT_TRUE(values[0].address().is_v4());
  EXPECT_TRUE(values[1].address().is_v6());
  // IPv4 and IPv6 peers share one list, and each has to be written back at its own length, 6 or 18
  // bytes.
  EXPECT_EQ(encode(m), d);

  // Present but empty differs from absent.
  EXPECT_EQ(std::get<Response>(decoded("d1:rd2:id20:abcdefghij01234567896:valueslee1:t2:aa1:y1:re").kind).values,
            std::vector<SocketAddr>{});
}

TEST(Krpc, CompactNodesAreReadEntryByEntry) {
  // Two IPv4 entries of 26 bytes make the 52 in the datagram's length prefix; adding an entry here
  // means changing that number.
  CompactNodeInfo info;
  info.append(id_of(1), v4("10.0.0.1", 1));
  info.append(id_of(2), v4("10.0.0.2", 2));
  Message m = decoded("d1:rd2:id20:abcdefghij01234567895:nodes52:" + info.bytes + "e1:t2:aa1:y1:re");
  const auto entries = std::get<Response>(m.kind).nodes->entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[1].first, id_of(2));
  EXPECT_EQ(to_string(entries[1].second), "10.0.0.2:2");
  // A zero-length string still sets the field, so nodes can be dereferenced and yields no entries.
  EXPECT_TRUE(std::get<Response>(decoded("d1:rd2:id20:abcdefghij01234567895:nodes0:e1:t2:aa1:y1:re").kind)
                  .nodes->entries()
                  .empty());
}

// The form depends on the content: empty stays empty without quotes, zero bytes are summarised,
// readable text is quoted, and other bytes are shown in hex. At 21 such bytes only the length is
// left.
TEST(Krpc, ByteStringTextForms) {
  EXPECT_EQ(byte_string_text(""), "");
  EXPECT_EQ(byte_string_text(std::string(4, '\0')), "<4 bytes, all zeroes>");
  EXPECT_EQ(byte_string_text("aa"), "\"aa\"");
  EXPECT_EQ(byte_string_text(bytes({0xff, 1})), "<2 bytes, 0xff01>");
  EXPECT_EQ(byte_string_text(std::string(21, '\xff')), "<21 bytes>");
}

}  // namespace
