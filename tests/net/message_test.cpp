/*
 * Checks link messages at two levels: the validators for single texts (addresses, ports, keys,
 * nick names), and the encoder and decoder that apply such rules to whole messages. Good messages
 * travel through encode_message, a FrameReader and decode_message and must come back equal. Bad
 * ones must raise ProtocolError, mostly already while encoding. Bodies that the encoder would not
 * produce are made by cutting a good body or by putting raw wire bytes together, and go straight
 * to decode_message without a frame header.
 */
#include <gtest/gtest.h>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/net/messages.hpp"
#include "korvane/net/validate.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane::net {
namespace {

using korvane::testing::peer_keys;
using korvane::testing::test_keys;
using korvane::testing::test_public_text;

std::string key_text_of(const RsaKey& key) {
  return rsa_helper::to_key_text(rsa_helper::public_key_der(key));
}

// The key is generated on the first call and kept for the whole process, because making an RSA key
// pair is slow and more than one test needs this text. The text is well formed, so its 2048-bit
// size is what the tests expect to be refused.
const std::string& small_key_text() {
  static const std::string text = key_text_of(rsa_helper::generate_rsa_keypair(2048).public_key);
  return text;
}

// The valid starting point for the refusal tests: they change one field of a fresh copy, so a
// refusal can be traced to that field. Each call signs the statement again.
Hello good_hello() {
  return Hello{kProtocolVersion, sign_statement(test_keys(), "198.51.100.7", "46000"),
               "203.0.113.9", "Alice"};
}

// The body of an encoded frame.
Bytes body_of(const Bytes& frame) { return Bytes(frame.begin() + kFrameHeaderBytes, frame.end()); }

TEST(MessageValidationTest, AddressTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"198.51.100.7", true}, {"::1", true},         {"2001:db8::1", true}, {"node.example", true},
      {"a-b.c9", true},       {"localhost", true},   {"", false},           {"1.2.3", false},
      {"256.1.1.1", false},   {"01.2.3.4.5", false}, {"-a.b", false},       {"a..b", false},
      {"a.b.", false},        {"a_b", false},        {"[::1]", false},      {"fe80::1%eth0", false},
      {"a b", false},         {"host\n", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(valid_address_text(text), want);
  }
  // A label may have 63 characters, the DNS limit; the next check goes one over it with 64.
  EXPECT_TRUE(valid_address_text(std::string(63, 'a') + "." + std::string(63, 'b')));
  EXPECT_FALSE(valid_address_text(std::string(64, 'a')));
  // The loop adds 8 characters at a time and stops at 256. Cut to 254, the name is 31 whole groups
  // (248) plus "abcdef", so it has short labels and no trailing dot, and only its length, one over
  // the 253 of DNS, is left to refuse.
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefg.";
  EXPECT_FALSE(valid_address_text(long_name.substr(0, 254)));
  // Narrower than valid_address_text, which accepts this same host name in the table above.
  EXPECT_FALSE(valid_ip_literal("node.example"));
}

TEST(MessageValidationTest, PortTexts) {
  // One port has one accepted spelling: no sign, space, leading zero or trailing letter. 65536
  // must be caught before narrowing to 16 bits, where it would wrap to 0.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"1", 1},
      {"46000", 46000},
      {"65535", 65535},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"046000", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"4a", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_port_text(text), want);
  }
}

TEST(MessageValidationTest, KeyTexts) {
  const std::string good = test_public_text();
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Goes through the same text coding as a public key, so the characters are fine and the refusal
  // has to come from the DER structure inside.
  const std::string pkcs1 =
      rsa_helper::to_key_text(rsa_helper::private_key_der(test_keys().private_key));
  // Characters are added or cut in pairs, so an even length stays even and cannot be the cause of
  // a refusal.
  const std::pair<std::string, bool> cases[] = {
      {good, true},
      {key_text_of(peer_keys().public_key), true},
      {upper, false},
      {good + "00", false},
      {good.substr(0, good.size() - 2), false},
      {" " + good, false},
      {small_key_text(), false},
      {pkcs1, false},
      {"", false},
      {std::string(kMaxKeyTextBytes + 2, 'a'), false},
  };
  // The trace gives the row's index from 0 instead of its long text; 4, for example, is the key
  // cut by two characters.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(valid_key_text(cases[i].first), cases[i].second);
  }
}

TEST(MessageValidationTest, NickNames) {
  // The cap counts bytes, not characters: "Zoë 東京" is 6 characters but 11 bytes. Valid UTF-8 is
  // not enough, since \xc2\x9b is the control character U+009B. Of the malformed rows, \xc0\xaf is
  // a two-byte form of "/", \xe6\x9d lacks its third byte and \xed\xa0\x80 encodes the surrogate
  // U+D800.
  const std::pair<std::string, bool> cases[] = {
      {"Alice", true},
      {"", true},
      {"Zoë 東京", true},
      {std::string(kMaxNickNameBytes, 'a'), true},
      {std::string(kMaxNickNameBytes + 1, 'a'), false},
      {"a\nb", false},
      {"a\x1b[2Jb", false},
      {"del\x7f", false},
      {"c1 \xc2\x9b", false},
      {"bad \xff utf8", false},
      {"overlong \xc0\xaf", false},
      {"cut \xe6\x9d", false},
      {"surrogate \xed\xa0\x80", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(valid_nick_name(text), want);
  }
}

TEST(MessageTest, EveryMessageRoundTrips) {
  PeersReply full;
  for (std::size_t i = 0; i < kMaxPeersPerReply; ++i) {
    full.peers.push_back({"10.0.0." + std::to_string(i), std::to_string(46000 + i),
                          i % 2 ? test_public_text() : key_text_of(peer_keys().public_key)});
  }
  // Several rows sit right on a limit: the range {kMaxCopyBytes - 1, 1} ends exactly at
  // kMaxCopyBytes, and one request holds kMaxAuditRanges ranges of the greatest length. Empty
  // texts and an empty CopyData must survive as well.
  const Message messages[] = {
      good_hello(),
      PeersRequest{},
      PeersReply{},
      full,
      ReachabilityRequest{},
      ReachabilityReply{ReachabilityReply::Outcome::kNotReached, "connection refused"},
      ErrorMessage{ErrorMessage::kWrongVersion, "version 2 is not spoken here"},
      ErrorMessage{999, ""},
      Goodbye{"stopping"},
      Offer{Offer::Kind::kSwap, {"photos", 1, 0}},
      Offer{Offer::Kind::kPush, {"Zoë 東京", 7, kMaxCopyBytes}},
      Offer{Offer::Kind::kSwap, {"photos", 1, 10}, true},
      Answer{true, "", ItemCopy{"video", 2, 123456}},
      Answer{true, "", std::nullopt, true},
      Answer{false, "nothing to offer", std::nullopt},
      FetchRequest{"photos"},
      CopyData{Bytes(1000, 0x5a)},
      CopyData{},
      CopyEnd{Bytes(32, 0xcd)},
      AuditRequest{"photos", 3, Bytes(kAuditNonceBytes, 0x11), {{0, 1}, {kMaxCopyBytes - 1, 1}}},
      AuditRequest{"photos", 1, Bytes(kAuditNonceBytes, 0x22),
                   std::vector<AuditRange>(kMaxAuditRanges, {7, kMaxAuditRangeBytes})},
      AuditReply{AuditReply::Outcome::kAnswered, Bytes(kAuditDigestBytes, 0x33)},
      AuditReply{AuditReply::Outcome::kNotKept, {}},
      AuditReply{AuditReply::Outcome::kRefused, {}},
      DropRequest{"photos"},
  };
  for (const auto& message : messages) {
    // This is the position of the type in the variant, not the row, so all Offer rows show the
    // same number.
    SCOPED_TRACE(message.index());
    // A new reader for each message, so no bytes left from an earlier frame can affect this one.
    FrameReader reader;
    reader.feed(encode_message(message));
    const auto frame = reader.next();
    ASSERT_TRUE(frame);
    // Checked apart from the content because decoding relies on the frame's type to know which
    // message the body holds.
    EXPECT_EQ(frame->type, message_type(message));
    EXPECT_EQ(decode_message(*frame), message);
  }
}

TEST(MessageTest, SignedStatementVerifiesAndBreaksOnAnyChange) {
  const Hello hello = good_hello();
  EXPECT_TRUE(verify_statement(hello.address));
  AddressStatement moved = hello.address;
  moved.ip = "198.51.100.8";
  EXPECT_FALSE(verify_statement(moved));
  AddressStatement other_key = hello.address;
  // The statement is checked against the key it carries itself, so swapping in another valid key
  // must break the signature just as a changed address does.
  other_key.key_text = key_text_of(peer_keys().public_key);
  EXPECT_FALSE(verify_statement(other_key));
  AddressStatement flipped = hello.address;
  flipped.signature[10] ^= 1;
  EXPECT_FALSE(verify_statement(flipped));
}

TEST(MessageTest, BadFieldsAreRefused) {
  struct Case {
    const char* name;
    Message message;
  };
  std::vector<Case> cases;
  // Takes any callable, applies it to a fresh good_hello and stores the result under a name that
  // SCOPED_TRACE prints on failure.
  const auto hello_with = [&](const char* name, auto change) {
    Hello h = good_hello();
    change(h);
    cases.push_back({name, h});
  };
  hello_with("bad ip", [](Hello& h) { h.address.ip = "1.2.3"; });
  hello_with("bad port", [](Hello& h) { h.address.port = "0"; });
  hello_with("small key", [](Hello& h) { h.address.key_text = small_key_text(); });
  hello_with("no signature", [](Hello& h) { h.address.signature.clear(); });
  hello_with("observed host name", [](Hello& h) { h.observed_ip = "node.example"; });
  hello_with("nick with escape", [](Hello& h) { h.nick_name = "\x1b]0;x\x07"; });
  PeersReply too_many;
  too_many.peers.assign(kMaxPeersPerReply + 1, {"10.0.0.1", "46000", test_public_text()});
  cases.push_back({"33 peers", too_many});
  cases.push_back({"peer with bad port", PeersReply{{{"10.0.0.1", "70000", test_public_text()}}}});
  cases.push_back({"unknown outcome", ReachabilityReply{ReachabilityReply::Outcome{9}, ""}});
  cases.push_back({"long reason", Goodbye{std::string(kMaxReasonBytes + 1, 'x')}});
  cases.push_back({"offer of no kind", Offer{Offer::Kind{0}, {"a", 1, 1}}});
  cases.push_back({"offer without a name", Offer{Offer::Kind::kSwap, {"", 1, 1}}});
  cases.push_back({"offer of version 0", Offer{Offer::Kind::kPush, {"a", 0, 1}}});
  cases.push_back({"copy over a tebibyte", Offer{Offer::Kind::kSwap, {"a", 1, kMaxCopyBytes + 1}}});
  cases.push_back({"long name", FetchRequest{std::string(kMaxItemNameBytes + 1, 'n')}});
  cases.push_back({"answer with a bad item", Answer{true, "", ItemCopy{"a", 0, 1}}});
  // One way goes only with a swap offer, and in an answer only with an acceptance that names no
  // item; this row and the next two each break one part of that.
  cases.push_back({"push one way", Offer{Offer::Kind::kPush, {"a", 1, 1}, true}});
  cases.push_back({"one way with an item", Answer{true, "", ItemCopy{"a", 1, 1}, true}});
  cases.push_back({"one way refused", Answer{false, "no credit left", std::nullopt, true}});
  cases.push_back({"short digest", CopyEnd{Bytes(31, 0)}});
  cases.push_back({"piece over its cap", CopyData{Bytes(kMaxCopyChunkBytes + 1, 0)}});
  const Bytes nonce(kAuditNonceBytes, 0x44);
  // The arguments are taken by value and moved on, so the shared nonce is copied at each call and
  // stays whole for the next.
  const auto audit = [&](const char* name, std::string item, std::uint64_t version, Bytes n,
                         std::vector<AuditRange> ranges) {
    cases.push_back(
        {name, AuditRequest{std::move(item), version, std::move(n), std::move(ranges)}});
  };
  audit("audit without a name", "", 1, nonce, {{0, 1}});
  audit("audit of version 0", "a", 0, nonce, {{0, 1}});
  audit("audit with a short nonce", "a", 1, Bytes(kAuditNonceBytes - 1, 0), {{0, 1}});
  audit("audit with a long nonce", "a", 1, Bytes(kAuditNonceBytes + 1, 0), {{0, 1}});
  audit("audit without ranges", "a", 1, nonce, {});
  audit("audit of 65 ranges", "a", 1, nonce, std::vector<AuditRange>(kMaxAuditRanges + 1, {0, 1}));
  audit("audit range of no bytes", "a", 1, nonce, {{0, 0}});
  audit("audit range over 64 KiB", "a", 1, nonce, {{0, kMaxAuditRangeBytes + 1}});
  // Starts where the largest copy ends, so even one byte lies outside; the round trip accepts the
  // same length one offset lower.
  audit("audit range past any copy", "a", 1, nonce, {{kMaxCopyBytes, 1}});
  // The offset is 2^64 - 2, and adding the length 2 wraps to 0. A check on the plain sum would let
  // it pass, so the limit must be tested without overflow.
  audit("audit range offset near 2^64", "a", 1, nonce, {{~std::uint64_t{0} - 1, 2}});
  cases.push_back({"answered without a digest", AuditReply{AuditReply::Outcome::kAnswered, {}}});
  cases.push_back({"answered with a short digest",
                   AuditReply{AuditReply::Outcome::kAnswered, Bytes(kAuditDigestBytes - 1, 0)}});
  // A digest belongs to kAnswered alone: it must be there in full with that outcome and absent
  // with the others.
  cases.push_back({"refusal with a digest",
                   AuditReply{AuditReply::Outcome::kRefused, Bytes(kAuditDigestBytes, 0)}});
  cases.push_back({"unknown audit outcome", AuditReply{AuditReply::Outcome{4}, {}}});
  cases.push_back({"drop without a name", DropRequest{""}});
  cases.push_back({"drop with a long name", DropRequest{std::string(kMaxItemNameBytes + 1, 'n')}});

  // Encoding runs the checks decoding runs, so a node never sends what its peers refuse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(encode_message(c.message), ProtocolError);
  }
  const Bytes good_body = body_of(encode_message(good_hello()));
  Bytes cut = good_body;
  cut.resize(cut.size() / 2);
  EXPECT_THROW(decode_message(MessageType::kHello, cut), ProtocolError);
  // No bytes at all still parse, with every field at its default, so it is the field checks that
  // have to refuse this.
  EXPECT_THROW(decode_message(MessageType::kHello, Bytes{}), ProtocolError)
      << "an empty hello has no address";
  // Every 0xff has the varint continuation bit set, so the first field tag never ends.
  EXPECT_THROW(decode_message(MessageType::kHello, Bytes(5, 0xff)), ProtocolError);
}

TEST(MessageTest, TooManyAuditRangesOnTheWireAreRefused) {
  AuditRequest request{"a", 1, Bytes(kAuditNonceBytes, 0), {}};
  // Filled to the cap so that encoding still passes; the range appended below makes it one too
  // many. Entries of a repeated field may follow at the end of the body, where the parser adds
  // them to the list.
  request.ranges.assign(kMaxAuditRanges, {0, 1});
  Bytes body = body_of(encode_message(request));
  // One more range by hand: field 4 (length-delimited) holding length 1 (field 2, varint).
  body.insert(body.end(), {0x22, 0x02, 0x10, 0x01});
  EXPECT_THROW(decode_message(MessageType::kAuditRequest, body), ProtocolError);
}

TEST(MessageTest, TooManyPeersOnTheWireAreRefused) {
  // 33 entries built by hand: field 1 (length-delimited) of PeersReply, each an empty Peer.
  Bytes body;
  // 0x0a is field 1 shifted left by 3 plus wire type 2, and 0x00 is the length. An entry costs its
  // sender two bytes, 66 for the whole body.
  for (int i = 0; i < 33; ++i) body.insert(body.end(), {0x0a, 0x00});
  EXPECT_THROW(decode_message(MessageType::kPeersReply, body), ProtocolError);
}

}  // namespace
}  // namespace korvane::net
