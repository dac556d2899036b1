// Writes the seed corpus of every fuzz target with the library itself:
//   fuzz_make_corpus <folder> [group...]   (the repository keeps it in fuzz/corpus)
// Keys are generated afresh, so a new run gives new files with the same coverage.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/net/messages.hpp"
#include "korvane/registry/address_registry.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/generate_database.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/util/helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvane;

// Builds starting inputs for the fuzz targets and writes each one as a file in a folder named
// after its target, under this root. main sets the root and runs the chosen groups; a group makes
// keys, archives, databases or messages with the library, or spells out bytes by hand, packs them
// in the layout its target reads and passes them to seed. A change to a target's layout has to be
// followed here. Groups pass no results to each other, so each can run alone.
fs::path g_root;

// A name used again for the same target replaces the earlier file; files that an earlier run left
// under other names stay.
void seed(const std::string& target, const std::string& name, ByteView bytes) {
  fs::create_directories(g_root / target);
  fuzz::write_file(g_root / target / name, bytes);
}

Bytes join(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Puts the length in two bytes ahead of the field, low byte first, as FuzzInput::sized reads it:
// 300 bytes get 0x2c, 0x01. A field must stay within 65535 bytes for its length to fit.
Bytes sized(ByteView field) {
  Bytes out{static_cast<std::uint8_t>(field.size() & 0xff),
            static_cast<std::uint8_t>(field.size() >> 8)};
  out.insert(out.end(), field.begin(), field.end());
  return out;
}

// Repeatable filler of exactly `size` characters: words are added until there are enough, then the
// end is cut, so text(16) is "node finger swap" and text(0) is empty.
Bytes text(std::size_t size) {
  static const char* const kWords[] = {"node ", "finger ", "swap ", "data ", "peer ", "\n"};
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += kWords[(i * 7 + i / 5) % 6];
  out.resize(size);
  return to_bytes(out);
}

void gzip_seeds() {
  const Bytes hello = helpers::gzip(to_bytes("hello"));
  const Bytes words = helpers::gzip(text(4000));
  const std::vector<std::pair<std::string, Bytes>> streams = {
      {"empty", helpers::gzip({})},
      {"hello", hello},
      {"words", words},
      {"two_members", join({hello, words})},
      {"zeros_after_member", join({hello, Bytes(4, 0)})},
      {"megabyte_of_zeros", helpers::gzip(Bytes(1 << 20, 0))},
  };
  for (const auto& [name, stream] : streams) {
    seed("gunzip", name, stream);
    const std::size_t size = helpers::gunzip(stream).size();
    // Two caps per stream: the exact output size, and one byte less, which the output overruns.
    // "hello" gives 5 and 4; the empty stream gives 0 twice, and the second seed overwrites the
    // first.
    for (const std::size_t cap : {size, size > 0 ? size - 1 : 0}) {
      // The cap travels in two bytes, low first, so only its low 16 bits survive: 1048576 becomes
      // 0 and 1048575 becomes 65535. The file name shows the reduced number.
      const Bytes prefix{static_cast<std::uint8_t>(cap & 0xff),
                         static_cast<std::uint8_t>((cap >> 8) & 0xff)};
      seed("gunzip_capped", name + "_cap_" + std::to_string(cap & 0xffff), join({prefix, stream}));
    }
  }
}

void key_seeds() {
  const KeyPair small = rsa_helper::generate_rsa_keypair(512);
  const KeyPair medium = rsa_helper::generate_rsa_keypair(1024);
  const KeyPair node = rsa_helper::generate_rsa_keypair(rsa_helper::kRsaBits);
  const Bytes small_private = rsa_helper::private_key_der(small.private_key);
  const Bytes medium_private = rsa_helper::private_key_der(medium.private_key);
  const Bytes medium_public = rsa_helper::public_key_der(medium.public_key);
  const Bytes node_public = rsa_helper::public_key_der(node.public_key);

  seed("key_text", "private_512", to_bytes(rsa_helper::to_key_text(small_private)));
  seed("key_text", "public_1024", to_bytes(rsa_helper::to_key_text(medium_public)));
  std::string spaced;
  for (const char c : rsa_helper::to_key_text(medium_public)) {
    spaced += static_cast<char>(spaced.size() % 5 == 4 ? ' ' : std::toupper(c));
    spaced += c;
  }
  seed("key_text", "public_1024_blanks_upper_case", to_bytes(" \n" + spaced + "\t\n"));
  seed("key_text", "not_hex", to_bytes("0x3082zz"));

  for (const auto& [name, der] :
       std::vector<std::pair<std::string, Bytes>>{{"private_512", small_private},
                                                  {"private_1024", medium_private},
                                                  {"public_1024", medium_public},
                                                  {"public_4096", node_public}}) {
    seed("der_key", name, der);
    seed("load_key", name, der);
  }
  seed("load_key", "empty", {});

  const Bytes message = to_bytes("a message to sign");
  const Bytes signature = rsa_helper::create_digest(ByteView(message), medium.private_key);
  seed("verify_digest", "valid_1024", join({sized(medium_public), sized(signature), message}));
  Bytes flipped = signature;
  // Changes one bit and keeps the length, so the signature can be refused for its value but not
  // for its size.
  flipped[flipped.size() / 2] ^= 0x10;
  seed("verify_digest", "flipped_1024", join({sized(medium_public), sized(flipped), message}));
  const Bytes address = rsa_helper::_make_address_string("198.51.100.7", "46000",
                                                         rsa_helper::to_key_text(node_public));
  // Takes the same address, port and key text as the string above; change both calls together, or
  // signature and message stop being a pair.
  const Bytes address_signature = rsa_helper::create_address_digest(
      node.private_key, "198.51.100.7", "46000", rsa_helper::to_key_text(node_public));
  seed("verify_digest", "address_4096",
       join({sized(node_public), sized(address_signature), address}));

  for (const auto& [name, length] : std::vector<std::pair<std::string, std::size_t>>{
           {"empty", 0}, {"short", 16}, {"longest", 62}}) {
    const Bytes plain = text(length);
    // The private key goes in front because decryption needs it; the ciphertext, made with its
    // public half, fills the rest.
    seed("prv_decrypt", name + "_1024",
         join({sized(medium_private), rsa_helper::pub_encrypt(medium.public_key, plain)}));
  }
  seed("prv_decrypt", "empty_512",
       join({sized(small_private), rsa_helper::pub_encrypt(small.public_key, {})}));
}

// Each case becomes a length byte and the key, a length byte and the counter block, a flags byte,
// then 100 bytes of text. Single length bytes limit both fields to 255 bytes.
void cipher_seeds() {
  const encryption::CipherHelper fresh;
  struct Case {
    std::string name;
    Bytes key, counter_block;
    std::uint8_t flags;
  };
  // Counted up as one big-endian number, this is all ones in the second block and zero in the
  // third. The 100 bytes of text span seven blocks of 16, enough to get there.
  Bytes wrapping(16, 0xff);
  wrapping[15] = 0xfe;
  Bytes long_block(17, 0);
  long_block[16] = 1;
  const std::vector<Case> cases = {
      {"aes256", fresh.aes_key(), fresh.raw_iv(), 0},
      {"aes256_randomized_streams", fresh.aes_key(), fresh.raw_iv(), 1 | 2 | 4 * 9},
      {"aes128_streams", Bytes(fresh.aes_key().begin(), fresh.aes_key().begin() + 16),
       fresh.raw_iv(), 2},
      {"aes192", Bytes(fresh.aes_key().begin(), fresh.aes_key().begin() + 24), fresh.raw_iv(), 0},
      {"counter_wraps", fresh.aes_key(), wrapping, 2},
      {"seventeen_byte_counter_block", fresh.aes_key(), long_block, 0},
      {"key_of_31_bytes", Bytes(fresh.aes_key().begin(), fresh.aes_key().end() - 1), fresh.raw_iv(),
       0},
      {"fresh_key", {}, {}, 1},
  };
  for (const auto& c : cases) {
    seed("cipher", c.name,
         join({Bytes{static_cast<std::uint8_t>(c.key.size())}, c.key,
               Bytes{static_cast<std::uint8_t>(c.counter_block.size())}, c.counter_block,
               Bytes{c.flags}, text(100)}));
  }
}

// A translation file built by `build` on a connection of the library, as bytes.
Bytes database(const std::function<void(Connection&)>& build) {
  // Every call uses the same path, so a leftover is removed first: `build` creates tables and
  // would fail on ones already there.
  const fs::path file = fuzz::scratch_dir() / "seed.atf";
  fs::remove(file);
  {
    // The inner scope ends the connection before the file is read. In WAL mode commits can sit in
    // a side file until the last connection closes, and the read below takes the main file alone.
    Connection connection(file.string());
    build(connection);
    connection.commit();
  }
  Bytes bytes = fuzz::read_file(file);
  fs::remove(file);
  return bytes;
}

void translation_file_seeds() {
  const auto tables = [](Connection& c) {
    for (const char* table : {"address", "other_tr_sub_address"}) {
      c.execute(std::string("CREATE TABLE ") + table +
                " (id INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR, ip CHAR, port CHAR)");
    }
  };
  const auto rows = [&](Connection& c) {
    tables(c);
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      c.execute("INSERT INTO address (pubkey, ip, port) VALUES (?, ?, ?)",
                {"3082" + n, "10.0.0." + n, "4600" + n});
      c.execute("INSERT INTO other_tr_sub_address (pubkey, ip, port) VALUES (?, ?, ?)",
                {"3083" + n, "10.1.0." + n, 46100 + i});
    }
    // Repeats the key of the first row, "3082" + "0", without an address, so a reader meets a
    // duplicate key and a NULL in one row.
    c.execute("INSERT INTO address (pubkey, ip, port) VALUES ('30820', NULL, '1')");
  };
  const fs::path created = fuzz::scratch_dir() / "created.atf";
  address_registry::create_tr_sub_database_file(created.string());
  seed("translation_file", "created_empty", fuzz::read_file(created));
  seed("translation_file", "three_rows", database(rows));
  seed("translation_file", "wal_mode", database([&](Connection& c) {
         // SQLite does not change into WAL mode inside a transaction, so this comes ahead of the
         // statements that write. The mode is kept in the file's header and outlasts the
         // connection.
         c.execute("PRAGMA journal_mode = WAL");
         rows(c);
       }));
  seed("translation_file", "empty_file", {});
  seed("translation_file", "not_a_database", to_bytes("not a database"));
  // Reproducers of what the readers once trusted.
  seed("translation_file", "endless_view", database([](Connection& c) {
         // The recursion has no limit and ORDER BY needs every row before it can give the first,
         // so a query on the view never yields one. Creating it costs little, as the body runs
         // only when queried.
         c.execute(
             "CREATE VIEW address AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
             "FROM c) SELECT 'k' AS pubkey, '10.0.0.1' AS ip, '1' AS port FROM c ORDER BY x");
         c.execute("CREATE VIEW other_tr_sub_address AS SELECT * FROM address");
       }));
  seed("translation_file", "generated_column", database([](Connection& c) {
         // The port is computed on each read instead of stored: hex turns 100000 zero bytes into
         // 200000 characters while the file stays small.
         c.execute(
             "CREATE TABLE address (id INTEGER PRIMARY KEY, pubkey CHAR, ip CHAR, port "
             "CHAR AS (hex(zeroblob(100000))))");
         c.execute("INSERT INTO address (pubkey, ip) VALUES ('k', '10.0.0.1')");
       }));

  // Edits of the file the edits target starts from: none, the header's WAL marks, the page
  // size, a byte of the first table's page, and cutting it in half.
  seed("translation_file_edits", "unchanged", {});
  seed("translation_file_edits", "wal_marks", Bytes{18, 0, 2, 19, 0, 2});
  // Offsets 16 and 17 of the header hold the page size, high byte first, so 0x02 and 0x00 spell
  // 512.
  seed("translation_file_edits", "page_size", Bytes{16, 0, 0x02, 17, 0, 0x00});
  // The first two bytes are offset 0x1008, or 4104: eight bytes into the second page when pages
  // are 4096 bytes.
  seed("translation_file_edits", "first_table_page", Bytes{0x08, 0x10, 0x07});
  seed("translation_file_edits", "cut_in_half", Bytes{128});
}

// A folder archive as insert_folder stores it, decrypted again with the item's stored key.
Bytes library_folder_archive() {
  const fs::path node = fuzz::scratch_dir() / "node";
  fs::create_directories(node / "base" / "folder" / "sub");
  locator::set_module_path(node);
  generate_database::create_software_database();
  fuzz::write_file(node / "base" / "folder" / "a.txt", to_bytes("first file\n"));
  fuzz::write_file(node / "base" / "folder" / "sub" / "b.txt", text(3000));
  // Both links give the archive link members beside its plain files. These calls throw if the link
  // already exists, and the node's path is fixed, so this function can run only once in a process.
  fs::create_symlink("a.txt", node / "base" / "folder" / "link");
  fs::create_hard_link(node / "base" / "folder" / "a.txt", node / "base" / "folder" / "hard");
  insert_data::insert_folder("seed", (node / "base").string(), "folder", ".*", true);
  // Key and IV are stored as key text and must be decoded before use. The name "seed" has to be
  // the same in the insertion, these queries and the file name below.
  const auto key = database_connection::query_one("SELECT key FROM data_owned WHERE name = 'seed'");
  const auto iv = database_connection::query_one("SELECT iv FROM data_owned WHERE name = 'seed'");
  const encryption::CipherHelper cipher(*rsa_helper::decode_key_text(key->as_text()),
                                        ByteView(*rsa_helper::decode_key_text(iv->as_text())));
  return cipher.decrypt(fuzz::read_file(node / "data" / "local" / "seed.aes"), true);
}

// A tar stream with one member of each given name and kind, written by libarchive.
Bytes hand_made_tar(const std::vector<std::pair<std::string, std::string>>& members) {
  // libarchive writes into this fixed buffer and cannot grow it. Each member here needs at most a
  // 512-byte header and a 512-byte data block, so the one or two members used stay far below 64
  // KiB.
  Bytes out(64 * 1024);
  std::size_t used = 0;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  archive_write_set_format_gnutar(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open_memory(a.get(), out.data(), out.size(), &used);
  for (const auto& [name, link] : members) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_perm(entry.get(), 0644);
    if (link.empty()) {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      // Tar puts the size in the header, ahead of the data, so it has to equal the five bytes of
      // "hello" written below.
      archive_entry_set_size(entry.get(), 5);
    } else {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), link.c_str());
      archive_entry_set_size(entry.get(), 0);
    }
    archive_write_header(a.get(), entry.get());
    if (link.empty()) archive_write_data(a.get(), "hello", 5);
  }
  // Closing writes the end-of-archive marker and brings `used` up to date, so the buffer is cut
  // only afterwards.
  archive_write_close(a.get());
  out.resize(used);
  return out;
}

void restore_archive_seeds() {
  const Bytes stored = library_folder_archive();
  // The bare tar lets one stored archive serve in four forms. In these seeds a leading 0 goes with
  // gzip data, and 1 or 3 with a bare tar.
  const Bytes tar = helpers::gunzip(stored);
  // The blocked form insertion writes, and the one zlib member of archives made before it.
  seed("restore_archive", "blocked_archive", join({Bytes{0}, stored}));
  seed("restore_archive", "folder_archive", join({Bytes{0}, helpers::gzip(tar)}));
  seed("restore_archive", "folder_tar", join({Bytes{1}, tar}));
  seed("restore_archive", "blocked_tar", join({Bytes{3}, tar}));
  // Members that must stay inside the folder they are restored into.
  seed("restore_archive", "dot_dot_member", join({Bytes{1}, hand_made_tar({{"../escape", ""}})}));
  seed("restore_archive", "absolute_member",
       join({Bytes{1}, hand_made_tar({{"/tmp/escape", ""}})}));
  // The order matters: `out` first becomes a link to the parent folder, then a file is named
  // beneath it, which would land outside if the link were followed.
  seed("restore_archive", "through_a_link",
       join({Bytes{1}, hand_made_tar({{"out", ".."}, {"out/escape", ""}})}));
}

// Damage done to a folder item's data file: none, its gzip trailer cut off (and up to four
// bytes more) and sealed again, a flipped bit, the stored file cut, and no archive left at all.
void damaged_item_seeds() {
  // Each array is a mode byte, then a kind, a position in two bytes (low first) and a value.
  // trailer_cut_8 has mode 0, kind 1 and value 7, so it cuts 7 + 1 = 8 bytes: the CRC and length
  // that end a gzip member. bit_flipped asks for position 0x0100, which is 256. An input that has
  // run out reads as zeros, and these end the damage.
  const std::vector<std::pair<std::string, Bytes>> seeds = {
      {"unchanged", {0}},
      {"trailer_cut_8", {0, 1, 0, 0, 7}},
      {"trailer_cut_9", {0, 1, 0, 0, 8}},
      {"trailer_cut_10", {0, 1, 0, 0, 9}},
      {"trailer_cut_12", {0, 1, 0, 0, 11}},
      {"bit_flipped", {0, 0, 0, 1, 0x10}},
      {"stored_file_cut_9", {1, 1, 0, 0, 8}},
      {"only_the_prefix", {0, 3, 0, 0, 0}},
      {"shorter_than_prefix", {1, 3, 4, 0, 0}},
  };
  for (const auto& [name, bytes] : seeds) seed("damaged_item", name, bytes);
}

// Frame bodies of every message type, and frame streams: good ones made by the library, and
// hand-made ones it would refuse to send.
void net_seeds() {
  const KeyPair node = rsa_helper::generate_rsa_keypair(rsa_helper::kRsaBits);
  const std::string key_text = rsa_helper::to_key_text(rsa_helper::public_key_der(node.public_key));
  // Encoding gives a whole frame, while the message seeds hold the body alone, so the header's
  // bytes are dropped.
  const auto body = [](const net::Message& m) {
    const Bytes frame = net::encode_message(m);
    return Bytes(frame.begin() + net::kFrameHeaderBytes, frame.end());
  };
  const net::Hello hello{net::kProtocolVersion, net::sign_statement(node, "198.51.100.7", "46000"),
                         "203.0.113.9", "Alice"};
  const Bytes hello_body = body(hello);
  seed("message_hello", "valid", hello_body);
  seed("message_hello", "cut_in_half",
       Bytes(hello_body.begin(), hello_body.begin() + hello_body.size() / 2));
  seed("message_hello", "empty", {});
  net::PeersReply three, full;
  for (std::size_t i = 0; i < net::kMaxPeersPerReply; ++i) {
    full.peers.push_back({"10.0.0." + std::to_string(i), "46000", key_text});
  }
  three.peers.assign(full.peers.begin(), full.peers.begin() + 3);
  three.peers[1].ip = "node.example";
  seed("message_peers_reply", "three", body(three));
  seed("message_peers_reply", "thirty_two", body(full));
  seed("message_peers_reply", "empty", {});
  Bytes too_many;
  // Each entry is two bytes, the second a length of zero, so going one past the limit of 32 takes
  // only 66 bytes.
  for (int i = 0; i < 33; ++i) too_many.insert(too_many.end(), {0x0a, 0x00});
  seed("message_peers_reply", "thirty_three_empty_entries", too_many);
  seed("message_peers_request", "empty", {});
  seed("message_peers_request", "unknown_field", Bytes{0x28, 0x01});
  seed("message_reachability_request", "empty", {});
  seed("message_reachability_reply", "reached",
       body(net::ReachabilityReply{net::ReachabilityReply::Outcome::kReached, ""}));
  seed("message_reachability_reply", "not_reached",
       body(net::ReachabilityReply{net::ReachabilityReply::Outcome::kNotReached, "timed out"}));
  seed("message_reachability_reply", "unknown_outcome", Bytes{0x08, 0x09});
  seed("message_error", "wrong_version",
       body(net::ErrorMessage{net::ErrorMessage::kWrongVersion, "version 1 only"}));
  seed("message_error", "escape_in_reason", Bytes{0x08, 0x01, 0x12, 0x01, 0x1b});
  seed("message_goodbye", "stopping", body(net::Goodbye{"stopping"}));
  seed("message_goodbye", "empty", {});
  const net::ItemCopy item{"photos", 3, 1234};
  seed("message_offer", "swap", body(net::Offer{net::Offer::Kind::kSwap, item}));
  seed("message_offer", "push", body(net::Offer{net::Offer::Kind::kPush, item}));
  seed("message_offer", "no_item", Bytes{0x08, 0x01});
  seed("message_offer", "swap_one_way", body(net::Offer{net::Offer::Kind::kSwap, item, true}));
  seed("message_offer", "push_one_way", Bytes{0x08, 0x02, 0x18, 0x01});
  seed("message_answer", "accepted_with_item", body(net::Answer{true, "", item}));
  seed("message_answer", "refused", body(net::Answer{false, "nothing to offer", std::nullopt}));
  seed("message_answer", "one_way", body(net::Answer{true, "", std::nullopt, true}));
  seed("message_answer", "one_way_refused", Bytes{0x08, 0x00, 0x20, 0x01});
  seed("message_fetch_request", "name", body(net::FetchRequest{"photos"}));
  seed("message_fetch_request", "empty", {});
  seed("message_copy_data", "bytes", Bytes{1, 2, 3, 0, 0xff});
  seed("message_copy_data", "empty", {});
  seed("message_copy_end", "digest", body(net::CopyEnd{Bytes(32, 0xab)}));
  // The length byte agrees with the 31 bytes that follow, so the field itself is well formed and
  // only the digest is one byte short.
  seed("message_copy_end", "short_digest", join({Bytes{0x0a, 31}, Bytes(31, 0xab)}));
  net::AuditRequest audit{"photos", 3, Bytes(net::kAuditNonceBytes, 0x42), {{0, 4096}, {9000, 1}}};
  seed("message_audit_request", "two_ranges", body(audit));
  audit.ranges.assign(net::kMaxAuditRanges, {1 << 20, net::kMaxAuditRangeBytes});
  seed("message_audit_request", "sixty_four_ranges", body(audit));
  // Starts from a body already at the limit and appends one encoded range by hand, since the
  // library would not encode the extra one.
  Bytes too_many_ranges = body(audit);
  too_many_ranges.insert(too_many_ranges.end(), {0x22, 0x02, 0x10, 0x01});
  seed("message_audit_request", "sixty_five_ranges", too_many_ranges);
  seed("message_audit_request", "empty", {});
  seed("message_audit_reply", "answered",
       body(net::AuditReply{net::AuditReply::Outcome::kAnswered, Bytes(32, 0x17)}));
  seed("message_audit_reply", "refused",
       body(net::AuditReply{net::AuditReply::Outcome::kRefused, {}}));
  seed("message_audit_reply", "answered_without_digest", Bytes{0x08, 0x01});
  seed("message_drop_request", "name", body(net::DropRequest{"photos"}));
  seed("message_drop_request", "empty", {});

  const Bytes request = net::encode_message(net::PeersRequest{});
  const Bytes hello_frame = net::encode_message(hello);
  // The first byte picks the piece size, its value modulo 16 plus one: 0 delivers single bytes, 3
  // fours, 6 sevens, and 15 up to 16 bytes at once.
  seed("frame_reader", "hello_then_request_bytewise", join({Bytes{0}, hello_frame, request}));
  seed("frame_reader", "hello_then_request_in_sevens", join({Bytes{6}, hello_frame, request}));
  // The header claims 0xffffffff bytes with no body behind it, so a refusal can come only from the
  // number itself.
  seed("frame_reader", "four_gib_length", Bytes{15, 0xff, 0xff, 0xff, 0xff, 0, 1, 0, 0});
  seed("frame_reader", "unknown_type", Bytes{15, 0, 0, 0, 0, 0, 99, 0, 0});
  seed("frame_reader", "cut_inside_a_frame",
       join({Bytes{3}, Bytes(hello_frame.begin(), hello_frame.begin() + 40)}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <corpus folder> "
                 "[gzip|keys|cipher|translation_files|restore|damaged_item|net]...\n",
                 argv[0]);
    return 2;
  }
  g_root = argv[1];
  const std::vector<std::pair<std::string, void (*)()>> groups = {
      {"gzip", gzip_seeds},
      {"keys", key_seeds},
      {"cipher", cipher_seeds},
      {"translation_files", translation_file_seeds},
      {"restore", restore_archive_seeds},
      {"damaged_item", damaged_item_seeds},
      {"net", net_seeds},
  };
  const std::vector<std::string> wanted(argv + 2, argv + argc);
  for (const auto& [name, make] : groups) {
    // Groups run in the table's order and once each, whatever the order or repeats on the command
    // line. No names at all selects every group; a name that matches none is passed over.
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end()) make();
  }
  return 0;
}
