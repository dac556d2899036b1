/*
 * Translates between the link's message structs and their framed bytes, holding both directions to
 * the same check() rules. Sending runs check, to_wire, protobuf serialisation and encode_frame;
 * receiving tests the cap, parses, runs from_wire and checks last, so callers get only messages
 * that passed. Copy pieces are the exception: their bytes form the frame body directly, without
 * protobuf. The last two functions sign and verify the address statement that a hello carries.
 */
#include "korvane/net/messages.hpp"

#include <string>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/net/messages.pb.h"
#include "korvane/net/validate.hpp"

namespace korvane::net {

namespace {

namespace pb = ::korvane::net::v1;

// Each refusal ends here as a ProtocolError. `what` is fixed text from the caller, which keeps the
// peer's own bytes out of the log.
void require(bool ok, const char* what) {
  if (!ok) throw ProtocolError(std::string("bad message: ") + what);
}

void check_text(const std::string& text, std::size_t max_bytes, const char* what) {
  require(valid_display_text(text, max_bytes), what);
}

void check_peer_address(const std::string& ip, const std::string& port,
                        const std::string& key_text) {
  require(valid_address_text(ip), "address is not an IP literal or host name");
  require(parse_port_text(port).has_value(), "port is not 1 to 65535");
  require(valid_key_text(key_text), "key text is not an RSA public key of 4096 to 8192 bits");
}

// The signature is only measured here, from 1 to 1024 bytes (8192 bits / 8); whether it fits the
// address is for verify_statement to tell.
void check(const Hello& m) {
  check_peer_address(m.address.ip, m.address.port, m.address.key_text);
  require(!m.address.signature.empty() && m.address.signature.size() <= kMaxSignatureBytes,
          "signature size");
  require(valid_ip_literal(m.observed_ip), "observed address is not an IP literal");
  require(valid_nick_name(m.nick_name), "nick name");
}
// Empty, but needed: std::visit compiles only if check() takes every alternative of Message.
void check(const PeersRequest&) {}
void check(const PeersReply& m) {
  require(m.peers.size() <= kMaxPeersPerReply, "more than 32 peers");
  for (const auto& p : m.peers) check_peer_address(p.ip, p.port, p.key_text);
}
void check(const ReachabilityRequest&) {}
void check(const ReachabilityReply& m) {
  // from_wire casts the received number to the enum without looking at it, so this range test is
  // what stops an unknown outcome, zero included.
  const auto outcome = static_cast<std::uint32_t>(m.outcome);
  require(outcome >= 1 && outcome <= 3, "unknown reachability outcome");
  check_text(m.reason, kMaxReasonBytes, "reason");
}
void check(const ErrorMessage& m) { check_text(m.reason, kMaxReasonBytes, "reason"); }
void check(const Goodbye& m) { check_text(m.reason, kMaxReasonBytes, "reason"); }
void check_name(const std::string& name) {
  require(!name.empty() && name.size() <= kMaxItemNameBytes, "item name size");
}
// Shared by offers and answers. Versions start at 1, while a size of 0 is allowed.
void check(const ItemCopy& m) {
  check_name(m.name);
  require(m.version >= 1 && m.version <= kMaxItemVersion, "item version");
  require(m.size <= kMaxCopyBytes, "copy size");
}
void check(const Offer& m) {
  const auto kind = static_cast<std::uint32_t>(m.kind);
  require(kind >= 1 && kind <= 2, "unknown offer kind");
  // Only a swap may be marked one way; the flag on any other kind is refused.
  require(!m.one_way || m.kind == Offer::Kind::kSwap, "one way on a push");
  check(m.item);
}
void check(const Answer& m) {
  check_text(m.reason, kMaxReasonBytes, "reason");
  // One way goes only with an accepted answer that has no item. Accepted with neither the flag nor
  // an item also passes, so callers must not take an item for granted after an acceptance.
  require(!m.one_way || (m.accepted && !m.item), "one way with an item or refused");
  if (m.item) check(*m.item);
}
void check(const FetchRequest& m) { check_name(m.name); }
// Reached when sending only. A received piece skips check() and is bounded by body_cap, which uses
// the same constant.
void check(const CopyData& m) { require(m.data.size() <= kMaxCopyChunkBytes, "copy piece size"); }
void check(const CopyEnd& m) { require(m.sha256.size() == 32, "copy digest size"); }
void check(const AuditRequest& m) {
  check_name(m.name);
  require(m.version >= 1 && m.version <= kMaxItemVersion, "item version");
  require(m.nonce.size() == kAuditNonceBytes, "audit nonce size");
  require(!m.ranges.empty() && m.ranges.size() <= kMaxAuditRanges, "number of audit ranges");
  for (const AuditRange& r : m.ranges) {
    require(r.length >= 1 && r.length <= kMaxAuditRangeBytes, "audit range length");
    // The offset is bounded by itself first, so that adding the length cannot wrap round to a
    // small number. An offset of 2^40 - 100 passes with length 100 and is refused with 101.
    require(r.offset <= kMaxCopyBytes && r.offset + r.length <= kMaxCopyBytes,
            "audit range beyond any copy");
  }
}
void check(const AuditReply& m) {
  const auto outcome = static_cast<std::uint32_t>(m.outcome);
  require(outcome >= 1 && outcome <= 3, "unknown audit outcome");
  // Only an answered audit carries a digest, of exactly 32 bytes; with any other outcome the field
  // must be empty.
  require(m.digest.size() == (m.outcome == AuditReply::Outcome::kAnswered ? kAuditDigestBytes : 0),
          "audit digest size");
}
void check(const DropRequest& m) { check_name(m.name); }

// ---- To the wire form ----

void to_wire(const Hello& m, pb::Hello& out) {
  out.set_protocol_version(m.protocol_version);
  // The mutable_ accessor creates the nested message and marks it present; filling the reference
  // fills `out`.
  pb::AddressStatement& a = *out.mutable_address();
  a.set_ip(m.address.ip);
  a.set_port(m.address.port);
  a.set_key_text(m.address.key_text);
  a.set_signature(std::string(as_text(m.address.signature)));
  out.set_observed_ip(m.observed_ip);
  out.set_nick_name(m.nick_name);
}
void to_wire(const PeersRequest&, pb::PeersRequest&) {}
void to_wire(const PeersReply& m, pb::PeersReply& out) {
  for (const auto& p : m.peers) {
    pb::Peer& entry = *out.add_peers();
    entry.set_ip(p.ip);
    entry.set_port(p.port);
    entry.set_key_text(p.key_text);
  }
}
void to_wire(const ReachabilityRequest&, pb::ReachabilityRequest&) {}
void to_wire(const ReachabilityReply& m, pb::ReachabilityReply& out) {
  // The cast carries the bare number across, so the struct's enum and the protobuf enum must keep
  // equal values. The same holds for the offer kind and the audit outcome, and for the casts back
  // in from_wire.
  out.set_outcome(static_cast<pb::ReachabilityReply::Outcome>(m.outcome));
  out.set_reason(m.reason);
}
void to_wire(const ErrorMessage& m, pb::Error& out) {
  out.set_code(m.code);
  out.set_reason(m.reason);
}
void to_wire(const Goodbye& m, pb::Goodbye& out) { out.set_reason(m.reason); }
void to_wire(const ItemCopy& m, pb::ItemCopy& out) {
  out.set_name(m.name);
  out.set_version(m.version);
  out.set_size(m.size);
}
void to_wire(const Offer& m, pb::Offer& out) {
  out.set_kind(static_cast<pb::Offer::Kind>(m.kind));
  to_wire(m.item, *out.mutable_item());
  out.set_one_way(m.one_way);
}
void to_wire(const Answer& m, pb::Answer& out) {
  out.set_accepted(m.accepted);
  out.set_reason(m.reason);
  // Merely calling mutable_item() would make the item present for the receiver, so it is called
  // only when there is one.
  if (m.item) to_wire(*m.item, *out.mutable_item());
  out.set_one_way(m.one_way);
}
void to_wire(const FetchRequest& m, pb::FetchRequest& out) { out.set_name(m.name); }
void to_wire(const CopyEnd& m, pb::CopyEnd& out) { out.set_sha256(std::string(as_text(m.sha256))); }
void to_wire(const AuditRequest& m, pb::AuditRequest& out) {
  out.set_name(m.name);
  out.set_version(m.version);
  out.set_nonce(std::string(as_text(m.nonce)));
  for (const AuditRange& r : m.ranges) {
    pb::AuditRange& range = *out.add_ranges();
    range.set_offset(r.offset);
    range.set_length(r.length);
  }
}
void to_wire(const AuditReply& m, pb::AuditReply& out) {
  out.set_outcome(static_cast<pb::AuditReply::Outcome>(m.outcome));
  out.set_digest(std::string(as_text(m.digest)));
}
void to_wire(const DropRequest& m, pb::DropRequest& out) { out.set_name(m.name); }

// ---- From the wire form ----

Message from_wire(const pb::Hello& in) {
  // A missing address reads as protobuf's default with empty fields, which check() refuses at the
  // latest for its empty signature.
  const pb::AddressStatement& a = in.address();
  return Hello{in.protocol_version(),
               {a.ip(), a.port(), a.key_text(), to_bytes(a.signature())},
               in.observed_ip(),
               in.nick_name()};
}
Message from_wire(const pb::PeersRequest&) { return PeersRequest{}; }
Message from_wire(const pb::PeersReply& in) {
  // Counted before the entries are copied; the frame cap already bounds the parse itself.
  require(static_cast<std::size_t>(in.peers_size()) <= kMaxPeersPerReply, "more than 32 peers");
  PeersReply out;
  for (const pb::Peer& p : in.peers()) out.peers.push_back({p.ip(), p.port(), p.key_text()});
  return out;
}
Message from_wire(const pb::ReachabilityRequest&) { return ReachabilityRequest{}; }
Message from_wire(const pb::ReachabilityReply& in) {
  return ReachabilityReply{static_cast<ReachabilityReply::Outcome>(in.outcome()), in.reason()};
}
Message from_wire(const pb::Error& in) { return ErrorMessage{in.code(), in.reason()}; }
Message from_wire(const pb::Goodbye& in) { return Goodbye{in.reason()}; }
// Has a name of its own because an item copy is never a message by itself, only a part of an offer
// or an answer.
ItemCopy item_from_wire(const pb::ItemCopy& in) { return {in.name(), in.version(), in.size()}; }
Message from_wire(const pb::Offer& in) {
  return Offer{static_cast<Offer::Kind>(in.kind()), item_from_wire(in.item()), in.one_way()};
}
Message from_wire(const pb::Answer& in) {
  Answer out{in.accepted(), in.reason(), std::nullopt, in.one_way()};
  // Presence has to be asked for: item() on a message without one returns a default item, which
  // would look like a real one with version 0.
  if (in.has_item()) out.item = item_from_wire(in.item());
  return out;
}
Message from_wire(const pb::FetchRequest& in) { return FetchRequest{in.name()}; }
Message from_wire(const pb::CopyEnd& in) { return CopyEnd{to_bytes(in.sha256())}; }
Message from_wire(const pb::AuditRequest& in) {
  // Counted before the ranges are copied; the frame cap already bounds the parse itself.
  require(static_cast<std::size_t>(in.ranges_size()) <= kMaxAuditRanges, "number of audit ranges");
  AuditRequest out{in.name(), in.version(), to_bytes(in.nonce()), {}};
  for (const pb::AuditRange& r : in.ranges()) out.ranges.push_back({r.offset(), r.length()});
  return out;
}
Message from_wire(const pb::AuditReply& in) {
  return AuditReply{static_cast<AuditReply::Outcome>(in.outcome()), to_bytes(in.digest())};
}
Message from_wire(const pb::DropRequest& in) { return DropRequest{in.name()}; }

// The Wire type picks the from_wire overload, and that one yields the matching alternative of
// Message.
template <class Wire>
Message parse(ByteView body) {
  Wire wire;
  // The size fits an int because decode_message has already held it to the type's cap, at most 1
  // MiB.
  require(wire.ParseFromArray(body.data(), static_cast<int>(body.size())), "body does not parse");
  Message message = from_wire(wire);
  // Comes after the conversion so that received and sent messages are judged in the same form by
  // the same overloads.
  std::visit([](const auto& m) { check(m); }, message);
  return message;
}

template <class Wire, class Value>
std::string serialize(const Value& value) {
  Wire wire;
  to_wire(value, wire);
  return wire.SerializeAsString();
}

}  // namespace

MessageType message_type(const Message& message) {
  // Indexed by the variant's position, so the order must be that of Message's alternatives. Index
  // 2, for example, gives kPeersReply, whose wire number is 3. A new alternative needs its entry
  // at the same place, or later messages go out under the wrong type.
  static constexpr MessageType kTypes[] = {MessageType::kHello,
                                           MessageType::kPeersRequest,
                                           MessageType::kPeersReply,
                                           MessageType::kReachabilityRequest,
                                           MessageType::kReachabilityReply,
                                           MessageType::kError,
                                           MessageType::kGoodbye,
                                           MessageType::kOffer,
                                           MessageType::kAnswer,
                                           MessageType::kFetchRequest,
                                           MessageType::kCopyData,
                                           MessageType::kCopyEnd,
                                           MessageType::kAuditRequest,
                                           MessageType::kAuditReply,
                                           MessageType::kDropRequest};
  return kTypes[message.index()];
}

Bytes encode_message(const Message& message) {
  // The node's own messages are checked too, so a bad field fails here at the sender and not at
  // the peer.
  std::visit([](const auto& m) { check(m); }, message);
  // Each alternative needs its own line below: a type that matches none would run off the end of
  // the lambda without returning a string.
  const std::string body = std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) return serialize<pb::Hello>(m);
        if constexpr (std::is_same_v<T, PeersRequest>) return serialize<pb::PeersRequest>(m);
        if constexpr (std::is_same_v<T, PeersReply>) return serialize<pb::PeersReply>(m);
        if constexpr (std::is_same_v<T, ReachabilityRequest>) {
          return serialize<pb::ReachabilityRequest>(m);
        }
        if constexpr (std::is_same_v<T, ReachabilityReply>) {
          return serialize<pb::ReachabilityReply>(m);
        }
        if constexpr (std::is_same_v<T, ErrorMessage>) return serialize<pb::Error>(m);
        if constexpr (std::is_same_v<T, Goodbye>) return serialize<pb::Goodbye>(m);
        if constexpr (std::is_same_v<T, Offer>) return serialize<pb::Offer>(m);
        if constexpr (std::is_same_v<T, Answer>) return serialize<pb::Answer>(m);
        if constexpr (std::is_same_v<T, FetchRequest>) return serialize<pb::FetchRequest>(m);
        // The cap of this type equals the largest piece, so a full piece of 1,048,576 bytes just
        // fits. Protobuf's field tag and length would push it over.
        if constexpr (std::is_same_v<T, CopyData>) return std::string(as_text(m.data));
        if constexpr (std::is_same_v<T, CopyEnd>) return serialize<pb::CopyEnd>(m);
        if constexpr (std::is_same_v<T, AuditRequest>) return serialize<pb::AuditRequest>(m);
        if constexpr (std::is_same_v<T, AuditReply>) return serialize<pb::AuditReply>(m);
        if constexpr (std::is_same_v<T, DropRequest>) return serialize<pb::DropRequest>(m);
      },
      message);
  // encode_frame applies the type's cap to the serialised size, so a message whose fields all pass
  // can still be refused here as a whole.
  return encode_frame(message_type(message), to_bytes(body));
}

Message decode_message(MessageType type, ByteView body) {
  // Looked up again, although FrameReader has done so, because this function accepts a type and
  // body from any caller. A type without a cap is refused by the same test.
  const auto cap = body_cap(static_cast<std::uint16_t>(type));
  require(cap && body.size() <= *cap, "body over its type's cap");
  switch (type) {
    case MessageType::kHello:
      return parse<pb::Hello>(body);
    case MessageType::kPeersRequest:
      return parse<pb::PeersRequest>(body);
    case MessageType::kPeersReply:
      return parse<pb::PeersReply>(body);
    case MessageType::kReachabilityRequest:
      return parse<pb::ReachabilityRequest>(body);
    case MessageType::kReachabilityReply:
      return parse<pb::ReachabilityReply>(body);
    case MessageType::kError:
      return parse<pb::Error>(body);
    case MessageType::kGoodbye:
      return parse<pb::Goodbye>(body);
    case MessageType::kOffer:
      return parse<pb::Offer>(body);
    case MessageType::kAnswer:
      return parse<pb::Answer>(body);
    case MessageType::kFetchRequest:
      return parse<pb::FetchRequest>(body);
    // The body is the data itself, copied so that the message does not depend on the caller's
    // buffer.
    case MessageType::kCopyData:
      return CopyData{Bytes(body.begin(), body.end())};
    case MessageType::kCopyEnd:
      return parse<pb::CopyEnd>(body);
    case MessageType::kAuditRequest:
      return parse<pb::AuditRequest>(body);
    case MessageType::kAuditReply:
      return parse<pb::AuditReply>(body);
    case MessageType::kDropRequest:
      return parse<pb::DropRequest>(body);
  }
  // Types unknown to body_cap were refused above; this catches one that has a cap but no case in
  // the switch.
  throw ProtocolError("bad message: unknown type");
}

AddressStatement sign_statement(const KeyPair& keys, const std::string& ip,
                                const std::string& port) {
  // Derived from the same pair that signs, so the statement carries the very key that verifies it.
  // The signature covers address, port and key text together; changing one of them means signing
  // anew.
  const std::string key_text = rsa_helper::to_key_text(rsa_helper::public_key_der(keys.public_key));
  return {ip, port, key_text,
          rsa_helper::create_address_digest(keys.private_key, ip, port, key_text)};
}

bool verify_statement(const AddressStatement& statement) {
  // Tested before the import so that a malformed key gives false and never reaches the key parser.
  if (!valid_key_text(statement.key_text)) return false;
  const RsaKey key = rsa_helper::import_public_key_text(statement.key_text);
  // Shows only that the holder of the key named in the statement signed this address and port.
  // Whether that is the expected peer's key is not asked here, so a caller who cares must compare
  // the key text.
  return rsa_helper::verify_address_digest(
      rsa_helper::_make_address_string(statement.ip, statement.port, statement.key_text),
      statement.signature, key);
}

}  // namespace korvane::net
