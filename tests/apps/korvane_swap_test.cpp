// Copies between `korvane serve` processes: nodes on 127.0.0.x swap copies of their items, push
// new versions to the holders and fetch lost data files back; refusals record nothing and a
// holder killed in the middle of a transfer keeps nothing of it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_connection.hpp"
#include "tests/support/program_fixture.hpp"
#include "tests/support/served_node.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace korvane {
namespace {

using testing::http_get;
using testing::ProgramResult;
using testing::read_file;
using testing::Served;
using testing::some_bytes;
using testing::write_file;

std::string public_text(const KeyPair& pair) {
  return rsa_helper::to_key_text(rsa_helper::public_key_der(pair.public_key));
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The key pairs of the nodes: the two shared test pairs and two more made once per binary.
const KeyPair& node_keys(std::size_t index) {
  static const std::vector<KeyPair> more = [] {
    std::vector<KeyPair> pairs(2);
    testing::capture_stdout([&] {
      for (auto& pair : pairs) pair = rsa_helper::generate_rsa_keypair(4096);
    });
    return pairs;
  }();
  if (index == 0) return testing::test_keys();
  if (index == 1) return testing::peer_keys();
  return more.at(index - 2);
}

Bytes bytes_of(const Value& value) {
  if (value.is_blob()) return value.as_blob();
  const std::string& text = value.as_text();
  return Bytes(text.begin(), text.end());
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The copy of version `version` of a data file, worked out with the openssl program: HKDF-SHA256
// of the item's key (no salt, info "korvane copy <version>") gives 48 bytes, the AES-256 key and
// the counter block of a CTR pass over the data file.
std::string layered(const fs::path& data_file, std::string key_hex, std::int64_t version,
                    const fs::path& scratch) {
  while (!key_hex.empty() && (key_hex.back() == '\n' || key_hex.back() == '\r')) key_hex.pop_back();
  std::string derived;
  const int kdf = testing::run_command(
      "openssl kdf -keylen 48 -kdfopt digest:SHA256 -kdfopt hexkey:" + key_hex +
          " -kdfopt 'info:korvane copy " + std::to_string(version) + "' HKDF",
      &derived);
  if (kdf != 0) return "openssl kdf failed";
  std::string hex;
  for (char c : derived) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  }
  if (hex.size() != 96) return "openssl kdf gave " + derived;
  const int enc = testing::run_command(
      "openssl enc -aes-256-ctr -K " + hex.substr(0, 64) + " -iv " + hex.substr(64) + " -in " +
      quoted(data_file.string()) + " -out " + quoted(scratch.string()));
  if (enc != 0) return "openssl enc failed";
  return read_file(scratch);
}

// Polls `done` every 50 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

struct Node {
  fs::path dir;
  std::string ip;
  std::uint16_t port = 0;
  const KeyPair* keys = nullptr;
  std::string key;  // public key text
  std::unique_ptr<Served> served;
};

class KorvaneSwapTest : public testing::ProgramTest {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const Node& node : nodes_) {
        for (const fs::path& log : {earlier_log_path(node), log_path(node)}) {
          if (fs::exists(log)) std::cerr << "==== " << log.filename() << "\n" << read_file(log);
        }
      }
    }
    nodes_.clear();
    ProgramTest::TearDown();
  }

  static Rows query(const Node& node, std::string_view sql, const Params& params = {}) {
    Connection connection((node.dir / "korvane.db").string());
    Rows result = connection.execute(sql, params);
    connection.commit();
    return result;
  }

  static void set_setting(const Node& node, const std::string& name, Value value) {
    const char* table = value.is_text() ? "configuration_string" : "configuration_int";
    query(node, "DELETE FROM " + std::string(table) + " WHERE name = ?1", {Value(name)});
    query(node, "INSERT INTO " + std::string(table) + " (name, value) VALUES (?1, ?2)",
          {Value(name), std::move(value)});
  }

  // `count` nodes in n1, n2, ...: this node's database with each its own key pair, listening on
  // 127.0.0.<i> at a free port, with short rounds.
  void make_nodes(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      Node node;
      node.dir = dir() / ("n" + std::to_string(i + 1));
      node.ip = "127.0.0." + std::to_string(i % 4 + 1);
      node.port = testing::free_port(node.ip);
      node.keys = &node_keys(i % 4);
      node.key = public_text(*node.keys);
      fs::create_directory(node.dir);
      fs::copy_file(dir() / "korvane.db", node.dir / "korvane.db");
      query(node, "DELETE FROM rsa");
      query(
          node, "INSERT INTO rsa (privkey, pubkey) VALUES (?1, ?2)",
          {rsa_helper::to_key_text(rsa_helper::private_key_der(node.keys->private_key)), node.key});
      set_setting(node, "ip", Value(node.ip));
      set_setting(node, "port", Value(static_cast<std::int64_t>(node.port)));
      set_setting(node, "scheduler_wait_msec", Value(200));
      // The shortest period: a copy is audited again after 6 s when nothing else is due.
      set_setting(node, "audit_period_seconds", Value(60));
      nodes_.push_back(std::move(node));
    }
  }

  ProgramResult on(const Node& node, const std::string& args) {
    return run("--node " + quoted(node.dir.string()) + " " + args);
  }

  // Inserts `bytes` as item `name` of the node, wanting `fingers` copies.
  void insert(const Node& node, const std::string& name, const std::string& bytes, int fingers) {
    const fs::path file = work() / (name + ".in");
    write_file(file, bytes);
    ProgramResult result = on(node, "insert " + name + " " + file.filename().string());
    ASSERT_EQ(0, result.status) << result.out << result.err;
    result = on(node, "fingers " + name + " --want " + std::to_string(fingers));
    ASSERT_EQ(0, result.status) << result.out << result.err;
  }

  fs::path log_path(const Node& node) const {
    return dir() / (node.dir.filename().string() + ".log");
  }
  fs::path earlier_log_path(const Node& node) const {
    return dir() / (node.dir.filename().string() + ".earlier.log");
  }

  // Starts `korvane serve` (with `extra` arguments) on the node and waits until it listens. The
  // log of an earlier start is kept beside the new one.
  void serve(Node& node, const std::vector<std::string>& extra = {}) {
    const fs::path err = log_path(node);
    if (fs::exists(err)) fs::rename(err, earlier_log_path(node));
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<std::string> args = {"--node", node.dir.string(), "serve", "--listen", node.ip};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = start(args, dir() / (node.dir.filename().string() + ".out"), fd);
    ::close(fd);
    node.served = std::make_unique<Served>(pid, err);
    ASSERT_TRUE(node.served->listening()) << node.served->log();
  }

  // The first node learns of the second (and, through its hello, the second of the first).
  void introduce(const Node& from, const Node& to) {
    const ProgramResult result =
        on(from, "peer add " + to.ip + " " + std::to_string(to.port) + " " + to.key);
    ASSERT_EQ(0, result.status) << result.out << result.err;
  }

  // The holders' keys and the version of each finger of the owner's item `name`.
  static std::multimap<std::string, std::int64_t> fingers(const Node& owner,
                                                          const std::string& name) {
    std::multimap<std::string, std::int64_t> out;
    for (const Row& row : query(owner,
                                "SELECT n.pubkey, f.data_version FROM finger f"
                                " JOIN node n ON n.id = f.nodeid"
                                " JOIN data_owned d ON d.id = f.dataid WHERE d.name = ?1",
                                {Value(name)})) {
      out.emplace(row[0].as_text(), row[1].as_int());
    }
    return out;
  }

  static std::int64_t count(const Node& node, const char* table) {
    return query(node, std::string("SELECT count(*) FROM ") + table).at(0).at(0).as_int();
  }

  // The files in the node's folders of copies (every folder of data/ but local).
  static std::vector<std::string> copy_files(const Node& node) {
    std::vector<std::string> files;
    const fs::path data = node.dir / "data";
    if (!fs::exists(data)) return files;
    for (const auto& folder : fs::directory_iterator(data)) {
      if (folder.path().filename() == "local") continue;
      for (const auto& file : fs::directory_iterator(folder.path())) {
        files.push_back(fs::relative(file.path(), data).string());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // The owner's item `name` at `version` is held by `holder` as it should be: the owner's finger
  // and address rows, the holder's shared row, and the holder's file equal to the owner's data
  // file under the copy layer of the version.
  void expect_copy(const Node& owner, const Node& holder, const std::string& name,
                   std::int64_t version) {
    SCOPED_TRACE(name + " of " + owner.ip + " held by " + holder.ip + ", version " +
                 std::to_string(version));
    const Rows owned =
        query(owner, "SELECT id, key, data_version FROM data_owned WHERE name = ?1", {Value(name)});
    ASSERT_EQ(1u, owned.size());
    EXPECT_EQ(version, owned[0][2].as_int());
    const Value data_id = owned[0][0];

    EXPECT_EQ((Rows{{Value(version)}}),
              query(owner,
                    "SELECT f.data_version FROM finger f JOIN node n ON n.id = f.nodeid"
                    " WHERE f.dataid = ?1 AND n.pubkey = ?2",
                    {data_id, Value(holder.key)}));
    EXPECT_EQ((Rows{{Value(version)}}),
              query(holder, "SELECT data_version FROM data_shared WHERE name = ?1 AND pubkey = ?2",
                    {Value(name), Value(owner.key)}));

    const Rows folder =
        query(holder, "SELECT folderid FROM folder WHERE pubkey = ?1 ORDER BY folderid LIMIT 1",
              {Value(owner.key)});
    ASSERT_EQ(1u, folder.size());
    const std::string copy =
        read_file(holder.dir / "data" / std::to_string(folder[0][0].as_int()) / (name + ".aes"));
    const fs::path data_file = owner.dir / "data" / "local" / (name + ".aes");
    const std::string expected =
        layered(data_file, owned[0][1].as_text(), version, dir() / "expected.copy");
    EXPECT_EQ(fs::file_size(data_file), copy.size());
    EXPECT_TRUE(copy == expected) << "the copy differs from the independently layered data file";
    EXPECT_FALSE(copy == read_file(data_file)) << "the copy is the bare data file";

    const Rows address = query(owner,
                               "SELECT ip, CAST(port AS INTEGER), digest, encrypted_address"
                               " FROM address WHERE dataid = ?1 AND pubkey = ?2",
                               {data_id, Value(holder.key)});
    ASSERT_EQ(1u, address.size());
    EXPECT_EQ(holder.ip, address[0][0].as_text());
    EXPECT_EQ(holder.port, address[0][1].as_int());
    const std::string statement =
        holder.ip + "_" + std::to_string(holder.port) + "_" + holder.key + "_end";
    const Bytes statement_bytes(statement.begin(), statement.end());
    EXPECT_TRUE(rsa_helper::verify_address_digest(statement_bytes, bytes_of(address[0][2]),
                                                  holder.keys->public_key));
    // The statement encrypted to the owner itself, in consecutive OAEP blocks.
    const Bytes encrypted = bytes_of(address[0][3]);
    constexpr std::size_t kBlock = 512;
    ASSERT_EQ(0u, encrypted.size() % kBlock);
    std::string decrypted;
    for (std::size_t at = 0; at < encrypted.size(); at += kBlock) {
      decrypted += text_of(rsa_helper::prv_decrypt(owner.keys->private_key,
                                                   ByteView(encrypted).subspan(at, kBlock)));
    }
    EXPECT_EQ(statement, decrypted);
  }

  std::vector<Node> nodes_;
};

TEST_F(KorvaneSwapTest, CopiesReachEveryPeerFollowNewVersionsAndComeBack) {
  constexpr std::size_t kNodes = 4;
  make_nodes(kNodes);
  // Sizes that end inside a cipher block.
  for (std::size_t i = 0; i < kNodes; ++i) {
    insert(nodes_[i], "item" + std::to_string(i + 1), some_bytes(20000 + 1001 * i, 10 + i),
           kNodes - 1);
  }
  for (Node& node : nodes_) serve(node);
  for (std::size_t i = 0; i < kNodes; ++i) {
    for (std::size_t j = i + 1; j < kNodes; ++j) introduce(nodes_[i], nodes_[j]);
  }

  // Every item on every other node, once each, at version 1.
  const auto placed = [&](std::int64_t version, std::optional<std::size_t> only = {}) {
    for (std::size_t i = 0; i < kNodes; ++i) {
      if (only && i != *only) continue;
      const auto held = fingers(nodes_[i], "item" + std::to_string(i + 1));
      std::set<std::string> holders;
      for (const auto& [key, at] : held) {
        if (at == version) holders.insert(key);
      }
      if (holders.size() != kNodes - 1) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until([&] { return placed(1); }, 120s));
  for (std::size_t i = 0; i < kNodes; ++i) {
    const std::string name = "item" + std::to_string(i + 1);
    EXPECT_EQ(kNodes - 1, fingers(nodes_[i], name).size()) << name << ": one finger per holder";
    for (std::size_t j = 0; j < kNodes; ++j) {
      if (j != i) expect_copy(nodes_[i], nodes_[j], name, 1);
    }
  }

  // A new version of item1, inserted while the daemons run, reaches all three holders.
  const std::string second = some_bytes(31111, 99);
  insert(nodes_[0], "item1", second, kNodes - 1);
  ASSERT_TRUE(wait_until([&] { return placed(2, 0); }, 120s));
  for (std::size_t j = 1; j < kNodes; ++j) expect_copy(nodes_[0], nodes_[j], "item1", 2);

  // The data file lost: restore names the way back and then takes it. The owner's daemon stops
  // first: its audits would fetch the lost file back by themselves, maybe before the restore.
  EXPECT_EQ(0, nodes_[0].served->stop(SIGTERM, 10s));
  fs::remove(nodes_[0].dir / "data" / "local" / "item1.aes");
  ProgramResult result = on(nodes_[0], "restore item1 back.bin");
  EXPECT_NE(0, result.status);
  EXPECT_NE(std::string::npos, result.err.find("--from-peers")) << result.err;
  EXPECT_FALSE(fs::exists(work() / "back.bin"));
  result = on(nodes_[0], "restore item1 back.bin --from-peers");
  ASSERT_EQ(0, result.status) << result.out << result.err;
  EXPECT_TRUE(read_file(work() / "back.bin") == second);
  EXPECT_EQ(0, on(nodes_[0], "check").status);

  for (std::size_t j = 1; j < kNodes; ++j) EXPECT_EQ(0, nodes_[j].served->stop(SIGTERM, 10s));
}

// A holder whose copy is lost by one flipped byte fails its audits: after
// finger_drop_after_failures of them the owner drops that finger, tells the holder to drop the
// copy, and the item is placed on another node. (A holder that cannot be reached keeps its finger
// through its grace: KeepsThePromiseThroughRestarts.)
TEST_F(KorvaneSwapTest, DamagedCopyIsDroppedAndTheItemPlacedElsewhere) {
  make_nodes(3);
  Node& owner = nodes_[0];
  insert(owner, "notes", some_bytes(30000, 50), 1);
  insert(nodes_[1], "photo", some_bytes(20000, 51), 2);
  insert(nodes_[2], "song", some_bytes(25000, 52), 2);
  for (Node& node : nodes_) serve(node);
  introduce(owner, nodes_[1]);
  introduce(owner, nodes_[2]);
  introduce(nodes_[1], nodes_[2]);

  ASSERT_TRUE(wait_until([&] { return !fingers(owner, "notes").empty(); }, 60s));
  const std::string first = fingers(owner, "notes").begin()->first;
  Node& lost = first == nodes_[1].key ? nodes_[1] : nodes_[2];
  const Node& other = &lost == &nodes_[1] ? nodes_[2] : nodes_[1];
  expect_copy(owner, lost, "notes", 1);
  const Rows folder =
      query(lost, "SELECT folderid FROM folder WHERE pubkey = ?1 ORDER BY folderid LIMIT 1",
            {Value(owner.key)});
  ASSERT_EQ(1u, folder.size());
  const fs::path copy = lost.dir / "data" / std::to_string(folder[0][0].as_int()) / "notes.aes";
  std::string bytes = read_file(copy);
  bytes[bytes.size() / 3] ^= 0x10;
  write_file(copy, bytes);

  ASSERT_TRUE(wait_until(
      [&] {
        const auto held = fingers(owner, "notes");
        return held.count(lost.key) == 0 && held.count(other.key) == 1;
      },
      120s))
      << owner.served->log();
  expect_copy(owner, other, "notes", 1);
  const std::string log = owner.served->log();
  EXPECT_NE(std::string::npos, log.find("failed: wrong answer (3 in a row)")) << log;
  EXPECT_NE(std::string::npos, log.find("finger dropped after 3 failed audits")) << log;
  EXPECT_TRUE(wait_until([&] { return !fs::exists(copy); }, 10s)) << lost.served->log();
  EXPECT_EQ(0, count(lost, "data_shared WHERE name = 'notes'"));
  for (Node& node : nodes_) EXPECT_EQ(0, node.served->stop(SIGTERM, 10s));
}

// Four friends' nodes, where every node soon holds every other node's item, so that no swap has
// anything to give in return: the owner's item is kept at the copies it wants through a holder's
// restart at a new port, a holder's quick restart (its finger kept, no copy placed for it) and a
// holder gone for longer than its grace (replaced, and on its return its copy dropped); and the
// owner says why the item is short when it is.
TEST_F(KorvaneSwapTest, KeepsThePromiseThroughRestarts) {
  constexpr std::size_t kNodes = 4;
  make_nodes(kNodes);
  Node& a = nodes_[0];
  insert(a, "notes", some_bytes(30000, 60), 2);
  for (std::size_t i = 1; i < kNodes; ++i) {
    insert(nodes_[i], "item" + std::to_string(i), some_bytes(20000 + 100 * i, 60 + i), 3);
  }
  const std::uint16_t metrics_port = testing::free_port("127.0.0.1");
  // At debug, so that every passed audit is in the owner's log, not only those after a failure.
  serve(a, {"--metrics", "127.0.0.1:" + std::to_string(metrics_port), "--log-level", "debug"});
  for (std::size_t i = 1; i < kNodes; ++i) serve(nodes_[i]);
  for (std::size_t i = 0; i < kNodes; ++i) {
    for (std::size_t j = i + 1; j < kNodes; ++j) introduce(nodes_[i], nodes_[j]);
  }
  // Copies of notes: its holders by key, at its current version.
  const auto holders = [&] {
    std::set<std::string> keys;
    for (const auto& [key, version] : fingers(a, "notes")) keys.insert(key);
    return keys;
  };
  const auto finger_ids = [&] {
    std::set<std::int64_t> ids;
    for (const Row& row : query(a,
                                "SELECT f.id FROM finger f JOIN data_owned o ON o.id = f.dataid"
                                " WHERE o.name = 'notes'")) {
      ids.insert(row[0].as_int());
    }
    return ids;
  };
  // Whether `node` keeps a copy of notes.
  const auto keeps = [&](const Node& node) {
    return !query(node, "SELECT 1 FROM data_shared WHERE name = 'notes' AND pubkey = ?1",
                  {Value(a.key)})
                .empty();
  };
  // Exactly two copies, each on a node with a finger of it, and none anywhere else.
  const auto kept_as_wanted = [&] {
    const auto held = holders();
    if (held.size() != 2 || finger_ids().size() != 2) return false;
    for (std::size_t i = 1; i < kNodes; ++i) {
      if (keeps(nodes_[i]) != held.contains(nodes_[i].key)) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        if (!kept_as_wanted()) return false;
        for (std::size_t i = 1; i < kNodes; ++i) {
          if (fingers(nodes_[i], "item" + std::to_string(i)).size() != kNodes - 1) return false;
        }
        return true;
      },
      120s));
  const auto node_of = [&](const std::string& key) -> Node& {
    for (Node& node : nodes_) {
      if (node.key == key) return node;
    }
    throw std::runtime_error("no node of that key");
  };
  const auto status_reason = [&] {
    const ProgramResult status = on(a, "status --json");
    const std::size_t at = status.out.find("\"name\":\"notes\"");
    const std::size_t reason = status.out.find("\"reason\":", at);
    return at == std::string::npos || reason == std::string::npos
               ? std::string("?")
               : status.out.substr(reason + 9, status.out.find('}', reason) - reason - 9);
  };
  EXPECT_EQ("null", status_reason());

  // 1. A holder stopped with Ctrl-C and started again at another port: within a minute, and
  // with nothing new inserted, notes has its two copies again, and no copy is left behind.
  {
    Node& moved = node_of(*holders().begin());
    EXPECT_EQ(0, moved.served->stop(SIGINT, 10s));
    moved.port = testing::free_port(moved.ip);
    set_setting(moved, "port", Value(static_cast<std::int64_t>(moved.port)));
    serve(moved);
    EXPECT_TRUE(wait_until(
        [&] {
          return kept_as_wanted() &&
                 (query(a, "SELECT 1 FROM sqlite_master WHERE name = 'finger_unreached'").empty() ||
                  query(a, "SELECT 1 FROM finger_unreached").empty());
        },
        60s))
        << a.served->log();
  }

  // 2. A holder killed and started again at once keeps its finger, and no copy is placed for it.
  {
    const std::set<std::int64_t> before = finger_ids();
    Node& restarted = node_of(*holders().begin());
    const std::string passed =
        "audit of \"notes\" at " + restarted.key.substr(restarted.key.size() - 20);
    const auto passes = [&] {
      std::size_t n = 0;
      const std::string log = a.served->log();
      for (std::size_t at = log.find(passed); at != std::string::npos;
           at = log.find(passed, at + 1)) {
        const std::size_t end = log.find('\n', at);
        n += log.substr(at, end - at).find(": passed") != std::string::npos ? 1 : 0;
      }
      return n;
    };
    const std::size_t passes_before = passes();
    EXPECT_EQ(128 + SIGKILL, restarted.served->stop(SIGKILL, 10s));
    serve(restarted);
    ASSERT_TRUE(wait_until([&] { return passes() > passes_before; }, 30s)) << a.served->log();
    EXPECT_EQ(before, finger_ids());
    EXPECT_TRUE(kept_as_wanted());
  }

  // 3. A holder gone for longer than its grace (one minute here) is replaced at once by a copy
  // on the free node; while it is away and no node is free, notes says why it is short; once its
  // grace is over its finger goes; on its return its copy, no longer wanted, is dropped.
  {
    ASSERT_EQ(0, on(a, "-p holder_grace_minutes 1").status);
    Node& gone = node_of(*holders().begin());
    EXPECT_EQ(128 + SIGKILL, gone.served->stop(SIGKILL, 10s));
    ASSERT_TRUE(wait_until([&] { return holders().size() == 3; }, 30s)) << a.served->log();
    ASSERT_EQ(0, on(a, "fingers notes --want 3").status);
    EXPECT_TRUE(wait_until(
        [&] {
          const std::string reason = status_reason();
          return reason.find("\"holder unreachable, within grace until ") == 0 &&
                 reason.find(" UTC; no reachable peer without a copy\"") != std::string::npos;
        },
        20s))
        << status_reason();
    ASSERT_EQ(0, on(a, "fingers notes --want 2").status);
    ASSERT_TRUE(wait_until([&] { return !holders().contains(gone.key); }, 100s)) << a.served->log();
    EXPECT_TRUE(keeps(gone));
    serve(gone);
    const std::string dropped =
        "its copy passed the audit, but the item has the copies it wants; told to drop its copy";
    EXPECT_TRUE(wait_until(
        [&] {
          return kept_as_wanted() && !keeps(gone) &&
                 a.served->log().find(dropped) != std::string::npos;
        },
        60s))
        << a.served->log();
    EXPECT_NE(std::string::npos,
              a.served->log().find("unreached (grace 60 s); holder not told (no link)"))
        << a.served->log();
  }

  // 4. More copies wanted than there are peers: status, fingers, the metrics and the log say why.
  ASSERT_EQ(0, on(a, "fingers notes --want 4").status);
  EXPECT_TRUE(
      wait_until([&] { return status_reason() == "\"no reachable peer without a copy\""; }, 20s))
      << status_reason();
  const std::string short_item =
      "\nkorvane_owned_items{kind=\"item\",placement=\"partial\",reason=\"no_peer\"} 1\n";
  EXPECT_TRUE(wait_until(
      [&] { return http_get(metrics_port, "/metrics").find(short_item) != std::string::npos; },
      10s))
      << http_get(metrics_port, "/metrics");
  const ProgramResult listed = on(a, "fingers notes");
  EXPECT_NE(std::string::npos, listed.out.find("why short: no reachable peer without a copy"))
      << listed.out;
  EXPECT_NE(std::string::npos,
            a.served->log().find(" of 4 copies reachable): no reachable peer without a copy"))
      << a.served->log();

  for (Node& node : nodes_) EXPECT_EQ(0, node.served->stop(SIGTERM, 10s));
}

// A holder whose terms refuse the other side's file: whichever side offers, the swap ends with
// the refusal in the holder's log and nothing kept or recorded on either side.
TEST_F(KorvaneSwapTest, RefusedSwapsRecordNothing) {
  struct Case {
    const char* reason;   // as the holder's log gives it
    const char* setting;  // of the refusing holder
    Value value;
    std::size_t offered;  // the size of the other side's item
    std::size_t own;      // the size of the holder's item
  };
  const Case cases[] = {
      {"we are full", "max_storage_space_other_mb", Value(1), 1100000, 1000},
      {"their file is too big", "swicharoo_file_maxsize_kb", Value(64), 70000, 1000},
      // Over the size taken without a look at the policy, and more than twice the own one.
      {"their file is more than twice ours", "swicharoo_policy", Value("MAX_DOUBLE"), 150000,
       70000},
  };
  make_nodes(2 * std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.reason);
    Node& other = nodes_[2 * k];
    Node& holder = nodes_[2 * k + 1];
    set_setting(holder, c.setting, c.value);
    insert(other, "offered", some_bytes(c.offered, 20 + k), 1);
    insert(holder, "own", some_bytes(c.own, 30 + k), 1);
    serve(other);
    serve(holder);
    introduce(other, holder);

    // Both ways tried: the holder's own offer declined on seeing the other's file, and the
    // other's offer refused by the holder's terms (said so, not "nothing to offer").
    const std::string denied = "Listener: Swicharoo denied because " + std::string(c.reason);
    const auto contains = [](const Node& node, const std::string& text) {
      return node.served->log().find(text) != std::string::npos;
    };
    EXPECT_TRUE(wait_until(
        [&] {
          return contains(holder, denied) &&
                 contains(holder, "Listener: refused a swap of \"offered\"") &&
                 contains(other, ": refused: swap refused");
        },
        60s));

    // Stopped first: a refused exchange still in flight has a temporary of its own until it ends.
    EXPECT_EQ(0, other.served->stop(SIGTERM, 10s));
    EXPECT_EQ(0, holder.served->stop(SIGTERM, 10s));
    for (const Node* node : {&other, &holder}) {
      SCOPED_TRACE(node->ip);
      EXPECT_EQ(0, count(*node, "finger"));
      EXPECT_EQ(0, count(*node, "address"));
      EXPECT_EQ(0, count(*node, "data_shared"));
      EXPECT_EQ(std::vector<std::string>{}, copy_files(*node));
    }
  }
}

// A holder killed while a big copy comes in keeps no record of it, and its next start removes
// the unfinished file.
TEST_F(KorvaneSwapTest, HolderKilledInTheMiddleOfATransferKeepsNothing) {
  constexpr std::size_t kBig = 8u << 20;
  make_nodes(2);
  Node& owner = nodes_[0];
  Node& holder = nodes_[1];
  // Small writes make the transfer last.
  set_setting(owner, "server_send_package_size", Value(1024));
  insert(owner, "big", some_bytes(kBig, 40), 1);
  insert(holder, "small", some_bytes(1000, 41), 1);
  serve(owner);
  serve(holder);
  introduce(owner, holder);

  // Whichever side offers, the big copy comes to the holder.
  std::string partial;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& file : copy_files(holder)) {
          std::error_code error;
          const auto size = fs::file_size(holder.dir / "data" / file, error);
          if (!file.ends_with(".aes") && !error && size > 0 && size < kBig) {
            partial = file;
            return true;
          }
        }
        return false;
      },
      60s));
  EXPECT_EQ(128 + SIGKILL, holder.served->stop(SIGKILL, 10s));
  EXPECT_EQ(0, owner.served->stop(SIGTERM, 10s));

  EXPECT_EQ(0, count(holder, "data_shared"));
  EXPECT_EQ(0u, fingers(owner, "big").size());
  // Both sides may have offered at once, each swap bringing the big copy: every file left in
  // the holder's folders is an unfinished one.
  const std::vector<std::string> left = copy_files(holder);
  EXPECT_NE(left.end(), std::find(left.begin(), left.end(), partial));
  for (const std::string& file : left) EXPECT_FALSE(file.ends_with(".aes")) << file;

  serve(holder);
  EXPECT_NE(std::string::npos,
            holder.served->log().find("Listener: removed " + std::to_string(left.size()) +
                                      " unfinished copies of killed transfers"))
      << holder.served->log();
  EXPECT_EQ(std::vector<std::string>{}, copy_files(holder));
  EXPECT_EQ(0, count(holder, "data_shared"));
  EXPECT_EQ(0, holder.served->stop(SIGTERM, 10s));
}

// A holder killed for good: within its grace (one minute here) every finger it held, of the
// owner's item and of the item's address translation files alike, is dropped together with its
// address rows, the item is placed on the nodes still alive, and the translation files no
// longer name the dead holder. The audit records show when each finger was last audited.
TEST_F(KorvaneSwapTest, HolderKilledForGoodLosesEveryFingerAndTheItemGoesElsewhere) {
  constexpr std::size_t kNodes = 4;
  make_nodes(kNodes);
  Node& owner = nodes_[0];
  set_setting(owner, "holder_grace_minutes", Value(1));
  // Where the owner writes the address translation files of its item (the registry items).
  fs::create_directory(owner.dir / "trans");
  insert(owner, "notes", some_bytes(30000, 70), 2);
  for (std::size_t i = 1; i < kNodes; ++i) {
    insert(nodes_[i], "item" + std::to_string(i), some_bytes(20000 + 100 * i, 70 + i), 3);
  }
  for (Node& node : nodes_) serve(node);
  for (std::size_t i = 0; i < kNodes; ++i) {
    for (std::size_t j = i + 1; j < kNodes; ++j) introduce(nodes_[i], nodes_[j]);
  }
  // Fingers on the node of `key`, by item name.
  const auto held_by = [&](const std::string& key) {
    std::multiset<std::string> names;
    for (const Row& row : query(owner,
                                "SELECT o.name FROM finger f JOIN data_owned o ON o.id = f.dataid "
                                "JOIN node n ON n.id = f.nodeid WHERE n.pubkey = ?1",
                                {Value(key)})) {
      names.insert(row[0].as_text());
    }
    return names;
  };
  // The victim holds notes and a copy of one of its translation files.
  Node* victim = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        if (fingers(owner, "notes").size() != 2) return false;
        for (std::size_t i = 1; i < kNodes; ++i) {
          const auto names = held_by(nodes_[i].key);
          if (names.contains("notes") &&
              (names.contains("notes_tr") || names.contains("notes_sub"))) {
            victim = &nodes_[i];
            return true;
          }
        }
        return false;
      },
      180s))
      << owner.served->log();
  const std::string dead_key = victim->key;
  EXPECT_EQ(128 + SIGKILL, victim->served->stop(SIGKILL, 10s));

  // Each of the owner's items is placed on the living (notes on both of them, each translation
  // file on both too: there are no more nodes), and nothing is left of the dead holder.
  const auto settled = [&] {
    if (!held_by(dead_key).empty()) return false;
    for (const char* name : {"notes", "notes_tr", "notes_sub"}) {
      const auto held = fingers(owner, name);
      const Rows current = query(owner, "SELECT data_version FROM data_owned WHERE name = ?1",
                                 {Value(std::string(name))});
      if (current.empty()) return false;
      std::size_t at_current = 0;
      for (const auto& [key, version] : held) {
        at_current += version == current[0][0].as_int() ? 1 : 0;
      }
      if (at_current < 2) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until(settled, 240s)) << owner.served->log();
  EXPECT_TRUE(query(owner, "SELECT 1 FROM address WHERE pubkey = ?1", {Value(dead_key)}).empty());
  // The translation files name where the copies are: the dead holder is in neither, once they
  // were written again after the drops.
  EXPECT_TRUE(wait_until(
      [&] {
        for (const char* file : {"notes_tr.atf", "notes_sub.atf"}) {
          Connection atf((owner.dir / "trans" / file).string(), OpenOptions{true, false});
          for (const char* table : {"address", "other_tr_sub_address"}) {
            if (!atf.execute(std::string("SELECT 1 FROM ") + table + " WHERE pubkey = ?1",
                             {Value(dead_key)})
                     .empty()) {
              return false;
            }
          }
        }
        return true;
      },
      30s));
  // Dropped for being unreachable, the registry items as the user's own.
  const Rows drops = query(owner,
                           "SELECT DISTINCT o.name FROM finger_dropped d JOIN data_owned o "
                           "ON o.id = d.dataid WHERE d.pubkey = ?1 AND d.cause = 0 ORDER BY o.name",
                           {Value(dead_key)});
  std::set<std::string> dropped;
  for (const Row& row : drops) dropped.insert(row[0].as_text());
  EXPECT_TRUE(dropped.contains("notes")) << owner.served->log();
  EXPECT_TRUE(dropped.contains("notes_tr") || dropped.contains("notes_sub")) << owner.served->log();
  // Every living finger has an audit record, and the user sees the latest audit.
  EXPECT_TRUE(query(owner,
                    "SELECT f.id FROM finger f JOIN data_owned o ON o.id = f.dataid "
                    "WHERE f.data_version = o.data_version AND f.id NOT IN "
                    "(SELECT fingerid FROM finger_audited WHERE last_unixtime IS NOT NULL)")
                  .empty());
  const ProgramResult listed = on(owner, "fingers notes");
  EXPECT_NE(std::string::npos, listed.out.find("last audit: 20")) << listed.out;
  const ProgramResult status = on(owner, "status --json");
  EXPECT_NE(std::string::npos, status.out.find(R"("current_fingers":2,"last_audit":{"time":")"))
      << status.out;
  for (Node& node : nodes_) {
    if (&node != victim) {
      EXPECT_EQ(0, node.served->stop(SIGTERM, 10s));
    }
  }
}

}  // namespace
}  // namespace korvane
