// Per-call cost of the peer, finger and swap lookups on a node at scale: 10,000 peers, 10,000
// owned items (each with its encrypted data file) and a finger table of the benchmark's
// argument (100,000 rows, and twice that to show how the cost follows the table). The finger
// table has no index on dataid, so one pass over it is the floor; BM_PeersFingerScan measures
// that floor for comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/generate_database.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/swap/accept_swicharoo.hpp"
#include "korvane/swap/swap_candidate.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvane;

constexpr int kPeers = 10'000;
constexpr int kItems = 10'000;
constexpr int kSharedFiles = 200;
constexpr std::size_t kKeyTextLength = 1100;  // a 4096-bit public key in DER, as hex

std::string key_text(std::mt19937_64& engine) {
  static const char kHex[] = "0123456789abcdef";
  std::string text(kKeyTextLength, '0');
  for (char& c : text) c = kHex[engine() % 16];
  return text;
}

std::string item_name(int i) { return "item" + std::to_string(i); }

// Runs `fn` with standard output sent to /dev/null (the database creation prints its stages).
template <class Fn>
void quietly(Fn fn) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
}

void fill(Connection& connection, int fingers) {
  std::mt19937_64 engine(7);
  connection.execute("BEGIN");
  connection.execute("INSERT INTO rsa (privkey, pubkey) VALUES ('private', ?)",
                     {Value(key_text(engine))});
  Statement node(connection,
                 "INSERT INTO node (ip, port, pubkey, connection_tries, last_connection_unixtime)"
                 " VALUES (?, '46000', ?, 1, ?)");
  for (int i = 0; i < kPeers; ++i) {
    const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                           "." + std::to_string(i % 256);
    // Half of the peers have been reached.
    node.run(
        {Value(ip), Value(key_text(engine)), i % 2 == 0 ? Value("2024-01-01 00:00:00") : Value(0)});
  }
  Statement item(connection,
                 "INSERT INTO data_owned (name, originalfilename, key, iv, data_version)"
                 " VALUES (?, ?, ?, ?, ?)");
  std::vector<std::int64_t> versions(kItems + 1);
  for (int i = 1; i <= kItems; ++i) {
    versions[i] = 1 + static_cast<std::int64_t>(engine() % 3);
    item.run({Value(item_name(i)), Value("file" + std::to_string(i)), Value(std::string(64, 'a')),
              Value(std::string(32, 'b')), Value(versions[i])});
  }
  Statement finger(connection,
                   "INSERT INTO finger (nodeid, dataid, data_version) VALUES (?, ?, ?)");
  for (int i = 0; i < fingers; ++i) {
    const auto data = static_cast<std::int64_t>(1 + engine() % kItems);
    finger.run({Value(static_cast<std::int64_t>(1 + engine() % kPeers)), Value(data),
                Value(static_cast<std::int64_t>(1 + engine() % versions[data]))});
  }
  connection.commit();
}

void write_file(const fs::path& path, std::uintmax_t size) {
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);
}

// The node directory, built once per finger count.
class Node {
 public:
  static void use(int fingers) {
    static Node node;
    if (node.fingers_ != fingers) node.build(fingers);
  }

 private:
  Node() {
    const char* work = std::getenv("KORVANE_BENCH_WORK");
    dir_ = fs::path(work != nullptr ? work : fs::temp_directory_path().string()) /
           ("peers-bench." + std::to_string(::getpid()));
  }
  ~Node() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void build(int fingers) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data" / "local");
    fs::create_directories(dir_ / "data" / "1");
    fs::current_path(dir_);
    locator::set_module_path(dir_);
    quietly([] { generate_database::create_software_database(); });
    Connection connection(database_connection::get_database_file_path());
    fill(connection, fingers);
    for (int i = 1; i <= kItems; ++i) {
      write_file(dir_ / "data" / "local" / (item_name(i) + ".aes"), 1000 + i * 20);
    }
    for (int i = 0; i < kSharedFiles; ++i) {
      write_file(dir_ / "data" / "1" / ("shared" + std::to_string(i)), 4096);
    }
    fingers_ = fingers;
  }

  fs::path dir_;
  int fingers_ = -1;
};

std::int64_t next_item(std::int64_t& cursor) {
  cursor = cursor % kItems + 1;
  return cursor;
}

void BM_PeersFingerScan(benchmark::State& state) {
  Node::use(static_cast<int>(state.range(0)));
  std::int64_t cursor = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(database_connection::query_one(
        "SELECT COUNT(*) FROM finger WHERE dataid = ?", {Value(next_item(cursor))}));
  }
}

// The same pass on a connection that reads the file without a memory map, as the node's
// connections did before they mapped it: the map's gain is the ratio of the two.
void BM_PeersFingerScanUnmapped(benchmark::State& state) {
  Node::use(static_cast<int>(state.range(0)));
  std::int64_t cursor = 0;
  for (auto _ : state) {
    Connection connection(database_connection::get_database_file_path());
    Statement scan(connection, "SELECT COUNT(*) FROM finger WHERE dataid = ?");
    benchmark::DoNotOptimize(scan.first_row({Value(next_item(cursor))}));
  }
}

void BM_PeersGetNumberOfFingers(benchmark::State& state) {
  Node::use(static_cast<int>(state.range(0)));
  std::int64_t cursor = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(database_query::get_number_of_fingers(next_item(cursor)));
  }
}

void BM_PeersGetAddressListAsDict(benchmark::State& state) {
  Node::use(static_cast<int>(state.range(0)));
  std::int64_t cursor = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(database_query::get_address_list_as_dict(next_item(cursor)));
  }
}

void BM_PeersGetStaleDataFingers(benchmark::State& state) {
  Node::use(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(database_query::get_stale_data_fingers());
}

void BM_PeersGetRandomNodeId(benchmark::State& state) {
  Node::use(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(database_query::get_random_node_id());
}

// A part of the candidate choice: finding the peer's node id by its key text (no index on
// node.pubkey, so one pass over the peers).
void BM_PeersGetNodeid(benchmark::State& state) {
  Node::use(static_cast<int>(state.range(0)));
  const auto key = database_query::get_node_data(kPeers / 2)->pubkey.value();
  for (auto _ : state) benchmark::DoNotOptimize(database_query::get_nodeid(key));
}

// A peer (node 2's key) offering a 100 kB file under the default settings: most draws are
// accepted at once, so this is the common cost of one choice.
void BM_PeersSwapCandidate(benchmark::State& state) {
  Node::use(static_cast<int>(state.range(0)));
  const auto key = database_query::get_node_data(2)->pubkey.value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        database_query::get_valid_dataid_needing_finger_for_swicharoo(100'000, key));
  }
}

// The worst case: the peer file is above the largest accepted size, so no draw is accepted and
// all 49 draws run (those that pass the finger tests have their data file measured).
void BM_PeersSwapCandidateAllRefused(benchmark::State& state) {
  Node::use(static_cast<int>(state.range(0)));
  const auto key = database_query::get_node_data(2)->pubkey.value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(database_query::get_valid_dataid_needing_finger_for_swicharoo(
        std::uint64_t{65536} * 1024 + 1, key));
  }
}

// For comparison: the same worst case as a loop of one query per step (a random row per draw,
// then get_finger, get_wanted_fingers, get_number_of_fingers and the swap decision per draw),
// which reads the finger table twice per draw.
void BM_PeersSwapCandidateQueryPerStep(benchmark::State& state) {
  Node::use(static_cast<int>(state.range(0)));
  const auto key = database_query::get_node_data(2)->pubkey.value();
  const std::uint64_t peer_size = std::uint64_t{65536} * 1024 + 1;
  for (auto _ : state) {
    const std::int64_t peer = database_query::get_nodeid(key);
    std::int64_t chosen = 0;
    for (int draw = 0; draw < 49 && chosen == 0; ++draw) {
      const Rows rows = database_connection::query_all(
          "SELECT id, name FROM data_owned ORDER BY RANDOM() LIMIT 1");
      if (rows.empty()) break;
      const std::int64_t id = rows[0][0].as_int();
      if (database_query::get_finger(id, peer) != 0) continue;
      if (database_query::get_wanted_fingers(id).value_or(0) <=
          database_query::get_number_of_fingers(id)) {
        continue;
      }
      const auto size =
          fs::file_size(locator::create_path("data/local/" + rows[0][1].as_text() + ".aes"));
      if (accept_swicharoo::do_accept_swicharoo(size, peer_size, false)) chosen = id;
    }
    benchmark::DoNotOptimize(chosen);
  }
}

// Registered by finger count, so that the node is built once per count.
const bool kRegistered = [] {
  const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
      {"BM_PeersFingerScan", BM_PeersFingerScan},
      {"BM_PeersFingerScanUnmapped", BM_PeersFingerScanUnmapped},
      {"BM_PeersGetNumberOfFingers", BM_PeersGetNumberOfFingers},
      {"BM_PeersGetAddressListAsDict", BM_PeersGetAddressListAsDict},
      {"BM_PeersGetStaleDataFingers", BM_PeersGetStaleDataFingers},
      {"BM_PeersGetRandomNodeId", BM_PeersGetRandomNodeId},
      {"BM_PeersGetNodeid", BM_PeersGetNodeid},
      {"BM_PeersSwapCandidate", BM_PeersSwapCandidate},
      {"BM_PeersSwapCandidateAllRefused", BM_PeersSwapCandidateAllRefused},
      {"BM_PeersSwapCandidateQueryPerStep", BM_PeersSwapCandidateQueryPerStep},
  };
  for (int fingers : {100'000, 200'000}) {
    for (const auto& [name, fn] : benchmarks) {
      benchmark::RegisterBenchmark(name, fn)->Arg(fingers)->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
