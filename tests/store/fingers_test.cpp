// Finger records, version counting, stale fingers, address rows and the two address list forms.
#include "korvane/store/fingers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvane/store/address_map.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/util/error.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

namespace db = database_connection;
using namespace database_query;
using testing::capture_stdout;

class FingersTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    testing::test_public_text();  // may generate the keys, which must not happen inside a capture
    create_node();
  }

  static const std::string& own_key() { return testing::test_public_text(); }

  static std::int64_t last_id(const char* table) {
    // The newest row has the largest id because these tables count ids upwards and do not reuse
    // them. On an empty table MAX gives NULL, so call it after an insert.
    return db::query_one(std::string("SELECT MAX(id) FROM ") + table)->as_int();
  }

  static std::int64_t add_item(const std::string& name, std::int64_t version = 1) {
    db::update("INSERT INTO data_owned (name, data_version) VALUES (?, ?)",
               {Value(name), Value(version)});
    return last_id("data_owned");
  }

  static std::int64_t add_peer(const Value& ip, const Value& port, const Value& pubkey) {
    db::update("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)", {ip, port, pubkey});
    return last_id("node");
  }

  static std::int64_t add_finger(std::int64_t node, std::int64_t data, std::int64_t version = 1) {
    // insert_finger takes no version and stores 1, so the wanted version is written afterwards to
    // the row just added.
    insert_finger(node, data);
    const std::int64_t id = last_id("finger");
    db::update("UPDATE finger SET data_version = ? WHERE id = ?", {Value(version), Value(id)});
    return id;
  }

  static std::int64_t count(const char* table) {
    return db::query_one(std::string("SELECT COUNT(*) FROM ") + table)->as_int();
  }
};

TEST(AddressMapTest, RepeatedKeyKeepsItsPlaceAndTakesTheNewValues) {
  AddressMap map;
  map.set("k1", "1.1.1.1", "1");
  map.set("k2", "2.2.2.2", "2");
  map.set("k1", "3.3.3.3", "3");
  EXPECT_EQ((std::vector<AddressEntry>{{"k1", "3.3.3.3", "3"}, {"k2", "2.2.2.2", "2"}}),
            map.entries());
  ASSERT_NE(nullptr, map.find("k2"));
  EXPECT_EQ("2.2.2.2", map.find("k2")->ip);
  EXPECT_FALSE(map.contains("k3"));

  AddressMap reversed;
  reversed.set("k2", "2.2.2.2", "2");
  reversed.set("k1", "3.3.3.3", "3");
  // same_addresses ignores the order of the entries, while == compares it too. Here both maps hold
  // k1 and k2, but in opposite order.
  EXPECT_TRUE(map.same_addresses(reversed));
  EXPECT_FALSE(map == reversed);
  reversed.set("k1", "3.3.3.3", "4");
  EXPECT_FALSE(map.same_addresses(reversed));
  // k1 is put back first, so that the extra k3 is the one difference left. Both directions are
  // asked because a check that walks only the smaller map would find everything it looks for.
  reversed.set("k1", "3.3.3.3", "3");
  reversed.set("k3", "3.3.3.3", "3");
  EXPECT_FALSE(map.same_addresses(reversed));
  EXPECT_FALSE(reversed.same_addresses(map));
}

// The count covers the fingers at the highest version found, whatever version the item itself has:
// an item at 2 with fingers 1, 1, 1 gives highest 1 and count 3. Without fingers both are 0. For
// versions 0 and -1 the highest is 0 and only the finger stored with 0 is counted.
TEST_F(FingersTest, CurrentFingerVersionAndCount) {
  struct Case {
    const char* name;
    std::int64_t item_version;
    std::vector<std::int64_t> finger_versions;
    std::int64_t want_highest;
    std::int64_t want_count;
  };
  const Case cases[] = {
      {"no fingers", 1, {}, 0, 0},
      {"mixed versions", 2, {1, 2, 2}, 2, 2},
      {"all behind the item", 2, {1, 1, 1}, 1, 3},
      {"highest first", 3, {3, 1, 2}, 3, 1},
      {"same node twice", 1, {1, 1}, 1, 2},
      {"versions below 1 count as 0", 1, {0, -1}, 0, 1},
  };
  const std::int64_t node = add_peer("10.0.0.1", "46000", "key-a");
  const std::int64_t other = add_item("other", 9);
  add_finger(node, other, 9);  // another item's fingers never count
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t item = add_item(c.name, c.item_version);
    std::vector<std::int64_t> at_highest;
    for (std::int64_t version : c.finger_versions) {
      const std::int64_t finger = add_finger(node, item, version);
      // Collected in the order of insertion, so the comparison below also checks that ids come
      // back ascending. With no fingers the list stays empty.
      if (version == c.want_highest) at_highest.push_back(finger);
    }
    EXPECT_EQ(c.want_highest, get_highest_version(item));
    EXPECT_EQ(c.want_count, get_number_of_fingers(item));
    EXPECT_EQ(at_highest, get_fingers_by_version(item, c.want_highest));
  }
}

TEST_F(FingersTest, FingerLookups) {
  const std::int64_t node = add_peer("10.0.0.1", "46000", "key-a");
  const std::int64_t gone = add_peer("10.0.0.2", "46000", "key-b");
  const std::int64_t item = add_item("photos");
  const std::int64_t f1 = add_finger(node, item);
  const std::int64_t f2 = add_finger(gone, item, 3);
  const std::int64_t f3 = add_finger(node, add_item("music"));
  // The finger f2 outlives its node, since no foreign key ties the two tables. Lookups that need
  // the node row then miss it, and those that read the finger alone still find it.
  db::update("DELETE FROM node WHERE id = ?", {Value(gone)});

  EXPECT_EQ((FingerData{node, item}), get_finger_data(f1));
  EXPECT_EQ(std::nullopt, get_finger_data(99));
  EXPECT_EQ(f1, get_finger(item, node));
  EXPECT_EQ(0, get_finger(item, gone));      // its node row is gone...
  EXPECT_EQ(f2, get_finger_id(gone, item));  // ...but the finger is still there
  EXPECT_EQ(std::nullopt, get_finger_id(node, 99));
  // For an unknown finger this one answers 0, while get_fingers_node_id answers nullopt. Callers
  // must test for the right one.
  EXPECT_EQ(gone, get_node_from_finger(f2));
  EXPECT_EQ(0, get_node_from_finger(99));
  EXPECT_EQ(gone, get_fingers_node_id(f2));
  EXPECT_EQ(std::nullopt, get_fingers_node_id(99));
  EXPECT_EQ(3, get_finger_version(f2));
  EXPECT_EQ(std::nullopt, get_finger_version(99));
  EXPECT_EQ((std::vector<std::int64_t>{f1, f2}), get_all_fingers(item));
  EXPECT_TRUE(get_all_fingers(std::nullopt).empty());
  EXPECT_TRUE(get_all_fingers(0).empty());
  EXPECT_EQ((std::vector<std::int64_t>{item, item + 1}), get_all_data_node_shares(node));
  EXPECT_TRUE(get_all_data_node_shares(std::nullopt).empty());
  EXPECT_TRUE(get_all_data_node_shares(0).empty());
  EXPECT_EQ(f3, get_finger_id(node, item + 1));

  std::set<std::int64_t> drawn;
  // With even draws, the chance that one of the three fingers is missed in 60 tries is about 3 *
  // (2/3)^60, less than one in ten billion.
  for (int i = 0; i < 60; ++i) drawn.insert(get_random_finger_id().value());
  EXPECT_EQ((std::set<std::int64_t>{f1, f2, f3}), drawn);
  db::update("DELETE FROM finger");
  EXPECT_EQ(std::nullopt, get_random_finger_id());
}

TEST_F(FingersTest, InsertFingerTwiceMakesTwoFingers) {
  const std::int64_t node = add_peer("10.0.0.1", "46000", "key-a");
  const std::int64_t item = add_item("photos");
  insert_finger(node, item);
  insert_finger(node, item);
  const Rows rows = db::query_all(
      "SELECT nodeid, dataid, data_version, connection_tries, connection_fails,"
      " last_connection_unixtime FROM finger");
  // The order is that of the SELECT: node, item, then version 1 and zero for the counters and the
  // time. Nothing makes the pair of node and item unique, so both rows stay and both are counted.
  const Row want{Value(node), Value(item), Value(1), Value(0), Value(0), Value(0)};
  EXPECT_EQ((Rows{want, want}), rows);
  EXPECT_EQ(2, get_number_of_fingers(item));
}

TEST_F(FingersTest, SetFingerVersionChangesThatFingerOnly) {
  const std::int64_t item = add_item("photos", 3);
  const std::int64_t a = add_finger(add_peer("10.0.0.1", "1", "k1"), item);
  const std::int64_t b = add_finger(add_peer("10.0.0.2", "1", "k2"), item);
  set_finger_version(a, 3);
  EXPECT_EQ(3, get_finger_version(a));
  EXPECT_EQ(1, get_finger_version(b));
  EXPECT_EQ(1, get_number_of_fingers(item));  // the one at the highest version
  set_finger_version(b + 1, 7);               // no such finger: nothing happens
  EXPECT_EQ(std::nullopt, get_finger_version(b + 1));
}

TEST_F(FingersTest, FingerQualityCountsTriesAndFails) {
  const std::int64_t finger = add_finger(add_peer("10.0.0.1", "1", "k"), add_item("photos"));
  // The flag says whether the connection worked. Success adds a try, failure adds a try and a
  // fail, so the two calls give 2 and 1.
  update_finger_quality(12345, finger, true);
  update_finger_quality(12345, finger, false);
  const Rows rows = db::query_all(
      "SELECT connection_tries, connection_fails, last_connection_unixtime FROM finger");
  EXPECT_EQ(Value(2), rows.at(0).at(0));
  EXPECT_EQ(Value(1), rows.at(0).at(1));
  // The column is declared INTEGER and starts as the number 0, but an update writes date and time
  // as text. SQLite keeps text that is not a number as it is, so the type is checked before
  // as_text.
  ASSERT_TRUE(rows.at(0).at(2).is_text());
  EXPECT_THAT(rows[0][2].as_text(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST_F(FingersTest, StaleFingersWithMixedVersions) {
  const std::int64_t n1 = add_peer("10.0.0.1", "1", "k1");
  const std::int64_t n2 = add_peer("10.0.0.2", "2", "k2");
  const std::int64_t a = add_item("a", 3);
  const std::int64_t b = add_item("b", 2);
  const std::int64_t current = add_item("current", 2);
  const std::int64_t a1 = add_finger(n1, a, 1);
  add_finger(n2, a, 3);
  // b1 is inserted between a1 and a2, so sorting by finger id alone would mix the two items and
  // fail the test.
  const std::int64_t b1 = add_finger(n2, b, 1);
  const std::int64_t a2 = add_finger(n2, a, 2);
  add_finger(n1, current, 2);
  // The fields are finger, node, item, finger version and item version. a1 stands at 1 where the
  // item is at 3. The finger of a at version 3 and the item current add no record.
  const std::vector<StaleFinger> want_a{{a1, n1, a, 1, 3}, {a2, n2, a, 2, 3}};
  const std::vector<StaleFinger> want_b{{b1, n2, b, 1, 2}};
  std::set<std::int64_t> first_items;
  // If both orders are equally likely, 30 calls show only one of them with a chance of 2 / 2^30,
  // about one in 500 million.
  for (int i = 0; i < 30; ++i) {
    const auto stale = get_stale_data_fingers();
    ASSERT_EQ(3u, stale.size());
    // Records come item by item, in finger order within an item.
    std::vector<StaleFinger> want = want_a;
    if (stale.front().data_id == b)
      want.insert(want.begin(), want_b.begin(), want_b.end());
    else
      want.insert(want.end(), want_b.begin(), want_b.end());
    EXPECT_EQ(want, stale);
    first_items.insert(stale.front().data_id);
  }
  EXPECT_EQ((std::set<std::int64_t>{a, b}), first_items);  // the item order is random
}

TEST_F(FingersTest, StaleFingersLookAtTenRandomItemsPerCall) {
  const std::int64_t node = add_peer("10.0.0.1", "1", "k1");
  std::set<std::int64_t> items;
  for (int i = 0; i < 12; ++i) {
    // Each item gets one stale finger, so the distinct item ids in a result count the items looked
    // at: 10 of the 12.
    const std::int64_t item = add_item("item" + std::to_string(i), 2);
    add_finger(node, item, 1);
    items.insert(item);
  }
  std::set<std::int64_t> seen;
  for (int i = 0; i < 20; ++i) {
    std::set<std::int64_t> this_call;
    for (const StaleFinger& record : get_stale_data_fingers()) this_call.insert(record.data_id);
    EXPECT_EQ(10u, this_call.size());
    seen.insert(this_call.begin(), this_call.end());
  }
  EXPECT_EQ(items, seen);
  EXPECT_EQ(0u, [] {
    db::update("DELETE FROM data_owned");
    return get_stale_data_fingers().size();
  }());
}

TEST_F(FingersTest, DeleteFingersOfOneItem) {
  const std::int64_t node = add_peer("10.0.0.1", "1", "k1");
  const std::int64_t photos = add_item("photos");
  const std::int64_t music = add_item("music");
  add_finger(node, photos);
  add_finger(node, photos);
  const std::int64_t kept = add_finger(node, music);
  bool deleted = false;
  // Deletion goes by item name and covers both fingers of photos, while the message gives the id.
  // An unknown name prints nothing and returns false.
  EXPECT_EQ("Delete fingers pointing on owned data id " + std::to_string(photos) + "\n",
            capture_stdout([&] { deleted = delete_fingers("photos"); }));
  EXPECT_TRUE(deleted);
  EXPECT_EQ((std::vector<std::int64_t>{kept}), get_all_fingers(music));
  EXPECT_TRUE(get_all_fingers(photos).empty());
  EXPECT_EQ("", capture_stdout([&] { deleted = delete_fingers("unknown"); }));
  EXPECT_FALSE(deleted);
  delete_finger(kept);
  EXPECT_EQ(0, count("finger"));
}

TEST_F(FingersTest, AddAddressSkipsExcludedAndOwnAddresses) {
  db::update("INSERT INTO configuration_string (name, value) VALUES ('exclude_ip_list', '^10\\.')");
  struct Case {
    const char* name;
    const char* address;
    Port port;
    bool stored;
  };
  // An address counts as our own when both ip and port match the settings, and the port may come
  // as integer or text. With 46001 the same ip is stored.
  const Case cases[] = {
      {"excluded", "10.1.2.3", 46000, false},
      {"own address, integer port", "127.0.0.1", 46000, false},
      {"own address, text port", "127.0.0.1", "46000", false},
      {"own address, other port", "127.0.0.1", 46001, true},
      {"other address", "100.1.2.3", 46000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = count("address");
    add_address(7, c.address, c.port, "key", Value(Bytes{1, 2}), Value(Bytes{3, 4}));
    EXPECT_EQ(before + (c.stored ? 1 : 0), count("address"));
  }
  add_address(8, "1.2.3.4", 1, "key", "digest-text", "encrypted-text");
  EXPECT_EQ((Rows{{Value("key"), Value("100.1.2.3"), Value("46000"), Value(7), Value(Bytes{1, 2}),
                   Value(Bytes{3, 4})}}),
            db::query_all("SELECT pubkey, ip, port, dataid, digest, encrypted_address FROM address"
                          " WHERE ip = '100.1.2.3'"));
  EXPECT_EQ((std::vector<Value>{Value(Bytes{3, 4}), Value(Bytes{3, 4})}),
            get_encrypted_addresses(7));
  EXPECT_EQ((std::vector<Value>{Value("encrypted-text")}), get_encrypted_addresses(8));
  EXPECT_TRUE(get_encrypted_addresses(9).empty());

  // A lone bracket is not a valid expression. The same address and port were stored above, so the
  // pattern is what makes the call fail.
  db::update("INSERT INTO configuration_string (name, value) VALUES ('exclude_ip_list', '[')");
  EXPECT_THROW(add_address(7, "1.2.3.4", 1, "key", "d", "e"), Error);
}

TEST_F(FingersTest, AddressListAndMap) {
  const std::int64_t a = add_peer("10.0.0.1", "46001", "key-a");
  const std::int64_t b = add_peer("10.0.0.2", 46002, "key-b");
  const std::int64_t a_moved = add_peer("10.0.0.9", "46009", "key-a");  // same key, new row
  const std::int64_t gone = add_peer("10.0.0.3", "46003", "key-gone");
  const std::int64_t no_port = add_peer("10.0.0.4", nullptr, "key-no-port");
  const std::int64_t me = add_peer("192.0.2.1", "1", own_key());
  const std::int64_t empty = add_item("empty");
  const std::int64_t repeated = add_item("repeated");
  const std::int64_t mixed = add_item("mixed");
  for (std::int64_t node : {a, b, a}) add_finger(node, repeated);
  // Of these six holders, gone has no row any more and no_port lacks a port, so both are skipped.
  // The list keeps the other four in finger order. The map keys them by public key: a_moved
  // replaces the address of a at the place of a, and me overwrites our own entry at the front.
  for (std::int64_t node : {b, gone, a, no_port, a_moved, me}) add_finger(node, mixed);
  db::update("DELETE FROM node WHERE id = ?", {Value(gone)});

  const std::string own = "127.0.0.1:46000:" + own_key();
  const AddressEntry own_entry{own_key(), "127.0.0.1", "46000"};
  const AddressEntry ea{"key-a", "10.0.0.1", "46001"};
  const AddressEntry eb{"key-b", "10.0.0.2", "46002"};
  const AddressEntry ea_moved{"key-a", "10.0.0.9", "46009"};
  struct Case {
    const char* name;
    std::optional<std::int64_t> data_id;
    std::string want_list;
    std::vector<AddressEntry> want_map;
    std::vector<AddressEntry> want_silent;
  };
  const Case cases[] = {
      {"no fingers", empty, own, {own_entry}, {}},
      {"absent data id", std::nullopt, own, {own_entry}, {}},
      {"unknown data id", 99, own, {own_entry}, {}},
      {"repeated holder",
       repeated,
       own + ",10.0.0.1:46001:key-a,10.0.0.2:46002:key-b,10.0.0.1:46001:key-a",
       {own_entry, ea, eb},
       {ea, eb}},
      {"deleted node row, missing port, key seen again, own key as holder",
       mixed,
       own + ",10.0.0.2:46002:key-b,10.0.0.1:46001:key-a,10.0.0.9:46009:key-a,192.0.2.1:1:" +
           own_key(),
       {{own_key(), "192.0.2.1", "1"}, eb, ea_moved},
       {eb, ea_moved, {own_key(), "192.0.2.1", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want_list, get_address_list(c.data_id));
    EXPECT_EQ(c.want_map, get_address_list_as_dict(c.data_id).entries());
    // With true the own entry is not put in front, so unknown ids give an empty map. A holder row
    // with our own key still appears, now in its finger's place.
    EXPECT_EQ(c.want_silent, get_address_list_as_dict(c.data_id, true).entries());
  }
}

TEST_F(FingersTest, AddressListsWithoutOwnIdentity) {
  const std::int64_t item = add_item("photos");
  add_finger(add_peer("10.0.0.1", "46001", "key-a"), item);
  const AddressEntry ea{"key-a", "10.0.0.1", "46001"};
  struct Case {
    const char* name;
    const char* removal;
  };
  const Case cases[] = {
      {"no key pair", "DELETE FROM rsa"},
      {"ip setting empty", "UPDATE configuration_string SET value = '' WHERE name = 'ip'"},
      {"port setting 0", "UPDATE configuration_int SET value = 0 WHERE name = 'port'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The identity is rebuilt first, because the removal of the previous case is still in the
    // database.
    db::update("DELETE FROM rsa");
    db::update("INSERT INTO rsa (privkey, pubkey) VALUES ('private', ?)", {Value(own_key())});
    db::update("UPDATE configuration_string SET value = '127.0.0.1' WHERE name = 'ip'");
    db::update("UPDATE configuration_int SET value = 46000 WHERE name = 'port'");
    // Two entries, our own and key-a, prove that the removal below is what takes the own one away.
    ASSERT_EQ(2u, get_address_list_as_dict(item).size());
    db::update(c.removal);
    capture_stdout([&] {
      // No own part also means no leading comma, and without holders the list is an empty string.
      EXPECT_EQ("10.0.0.1:46001:key-a", get_address_list(item));
      EXPECT_EQ(std::vector<AddressEntry>{ea}, get_address_list_as_dict(item).entries());
      EXPECT_EQ("", get_address_list(std::nullopt));
      EXPECT_TRUE(get_address_list_as_dict(std::nullopt).empty());
    });
  }
}

}  // namespace
}  // namespace korvane
