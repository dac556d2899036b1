/*
 * Checks the records a node keeps of items it owns, of items it holds for others, and of the
 * folder given to each owner. The fixture sets up a fresh database with the node's own key pair,
 * and its helpers insert rows straight through SQL, so the functions under test meet known rows,
 * including ones with NULL or damaged columns. Results are checked through return values, the
 * stored rows and the printed messages. Missing rows are reported in two ways: owned lookups give
 * an absent value, while shared ids and versions give 0.
 */
#include "korvane/store/owned_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/util/error.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using database_connection::query_all;
using database_connection::query_one;
using namespace database_query;
using testing::capture_stdout;

constexpr const char* kOwnKey = "00aa";
constexpr const char* kPeerKey = "00bb";

class OwnedDataTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
    // Makes kOwnKey the node's own public key, which the folder test relies on. The capture keeps
    // the line printed on storing out of the test output.
    capture_stdout([] { set_rsa_hex_keys("00ff", kOwnKey); });
  }

  // Adds a data_owned row and returns its id.
  static std::int64_t add_owned(const std::string& name, const Value& key = "0123",
                                const Value& pubkey = kOwnKey) {
    database_connection::insert(
        "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES (?, ?, ?, ?, ?)",
        {name, "orig-" + name, key, "4567", pubkey});
    // The id is looked up by name, so a test must give its items distinct names to get the right
    // one back.
    return query_one("SELECT id FROM data_owned WHERE name = ?", {name})->as_int();
  }

  static void add_fingers(std::int64_t data_id, int count) {
    for (int i = 0; i < count; ++i) {
      // Node ids run from 1 to count, so one call never gives an item two fingers at the same
      // node.
      database_connection::insert("INSERT INTO finger (nodeid, dataid) VALUES (?, ?)",
                                  {i + 1, data_id});
    }
  }
};

// ---- owned data lookups and setters ----

TEST_F(OwnedDataTest, LookupsByNameAndId) {
  const auto id = add_owned("it's");
  // Differs from the first name in case alone, so a lookup that ignored case could return the
  // wrong row.
  const auto other = add_owned("It's", "89ab");

  EXPECT_EQ(id, get_link_dataid_by_name("it's"));
  EXPECT_EQ(other, get_link_dataid_by_name("It's")) << "names compare exactly";
  EXPECT_EQ(std::nullopt, get_link_dataid_by_name("IT'S"));

  const auto link = get_link_data_by_name("it's");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ((OwnedDataLink{"it's", "orig-it's", "0123", "4567"}), *link);
  EXPECT_EQ(std::nullopt, get_link_data_by_name("nope"));

  EXPECT_EQ(
      std::make_pair(std::optional<std::string>("It's"), std::optional<std::string>("orig-It's")),
      get_link_data_by_dataid(other));
  // An unknown id still gives a pair, with both halves absent, so callers must test the halves.
  EXPECT_EQ(std::make_pair(std::optional<std::string>(), std::optional<std::string>()),
            get_link_data_by_dataid(other + 1));

  EXPECT_EQ("orig-it's", get_originalfilename_from_data("it's", kOwnKey));
  EXPECT_EQ(std::nullopt, get_originalfilename_from_data("it's", kPeerKey));
}

TEST_F(OwnedDataTest, NullOwnerIsFoundByNameOnly) {
  // The owner is NULL here. In SQL a comparison with NULL is never true, so lookups that also
  // match the owner miss this row.
  const auto id = add_owned("reg_tr", "0123", Value());
  EXPECT_EQ(id, get_link_dataid_by_name("reg_tr"));
  EXPECT_EQ(std::nullopt, get_originalfilename_from_data("reg_tr", kOwnKey));
  EXPECT_EQ(std::nullopt, get_link_data_by_name_and_rsapub("reg_tr", kOwnKey));
}

TEST_F(OwnedDataTest, VersionAndWantedFingersPersist) {
  const auto id = add_owned("a");
  // add_owned sets neither column, so 1 and 10 are the defaults a new item starts with.
  EXPECT_EQ(1, get_owned_data_version(id));
  EXPECT_EQ(10, get_wanted_fingers(id));
  set_owned_data_version(id, 7);
  set_wanted_fingers(id, 3);
  EXPECT_EQ(7, get_owned_data_version(id));
  EXPECT_EQ(3, get_wanted_fingers(id));
  EXPECT_EQ(std::nullopt, get_owned_data_version(id + 1));
  EXPECT_EQ(std::nullopt, get_wanted_fingers(id + 1));

  // A damaged row: a real loses its fraction, one beyond the 64-bit range is no integer at all.
  database_connection::update("UPDATE data_owned SET data_version = 2.75, wanted_fingers = 1e300");
  EXPECT_EQ(2, get_owned_data_version(id));
  EXPECT_EQ(std::nullopt, get_wanted_fingers(id));
}

TEST_F(OwnedDataTest, RandomLocalDataSkipsItemsWithoutKey) {
  EXPECT_EQ(std::nullopt, get_random_local_data_id());
  add_owned("null key", Value());
  add_owned("empty key", "");
  EXPECT_EQ(std::nullopt, get_random_local_data_id());
  const auto keyed = add_owned("keyed");
  // One draw could hit the keyed item by luck. If the three items were equally likely, twenty hits
  // in a row would have a chance of (1/3)^20.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(keyed, get_random_local_data_id());
}

TEST_F(OwnedDataTest, RandomNotSharedDataIsWeightedByFingers) {
  EXPECT_EQ(std::nullopt, get_random_not_shared_data());
  const auto three = add_owned("three");
  const auto one = add_owned("one");
  add_owned("none");
  const auto keyless = add_owned("keyless", Value());
  add_fingers(three, 3);
  add_fingers(one, 1);
  // The keyless item has the most fingers on purpose: if it were not filtered out, it would take
  // about 5 of every 9 draws.
  add_fingers(keyless, 5);

  std::map<std::int64_t, int> draws;
  constexpr int kDraws = 2000;
  // An absent result is counted under 0, which is no item's id, so it makes the sum below fall
  // short of kDraws.
  for (int i = 0; i < kDraws; ++i) ++draws[get_random_not_shared_data().value_or(0)];
  EXPECT_EQ(kDraws, draws[three] + draws[one]) << "only items with a key and fingers";
  // Expected 1500 : 500; the bounds are more than seven standard deviations wide.
  EXPECT_NEAR(1500, draws[three], 150);
}

TEST_F(OwnedDataTest, TranslationFileType) {
  const auto plain = add_owned("plain");
  const auto kinds = add_owned("kinds");
  struct Case {
    const char* name;
    Value stored;
    std::optional<std::int64_t> want;
    const char* out;
  };
  // The out texts stop before the id, which the loop appends with a newline. An empty out means
  // nothing may be printed.
  const Case cases[] = {
      {"default", Value(0), 0, ""},
      {"two", Value(2), 2, ""},
      {"text with blanks", Value(" 1 "), 1, ""},
      {"null", Value(), std::nullopt,
       "#ERROR trying to get get_translation_file_type for inexisting (owned) data id: "},
      {"empty", Value(""), std::nullopt,
       "#ERROR trying to get get_translation_file_type for inexisting (owned) data id: "},
      {"not a number", Value("x1"), std::nullopt,
       "#ERROR get_translation_file_type found no number for (owned) data id: "},
      {"two signs", Value("+-5"), std::nullopt,
       "#ERROR get_translation_file_type found no number for (owned) data id: "},
  };
  {
    SCOPED_TRACE("inserted with the default kind");
    std::optional<std::int64_t> got;
    EXPECT_EQ("", capture_stdout([&] { got = get_translation_file_type(plain); }));
    EXPECT_EQ(0, got);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same row, so no case depends on what the one before it stored.
    database_connection::update("UPDATE data_owned SET address_translation_file = ? WHERE id = ?",
                                {c.stored, kinds});
    std::optional<std::int64_t> got;
    const std::string out = capture_stdout([&] { got = get_translation_file_type(kinds); });
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(*c.out ? c.out + std::to_string(kinds) + "\n" : "", out);
  }
  // Starts with a value so that the absent result checked below must come from the call.
  std::optional<std::int64_t> got = 5;
  EXPECT_EQ("#ERROR trying to get get_translation_file_type for inexisting (owned) data id: 99\n",
            capture_stdout([&] { got = get_translation_file_type(99); }));
  EXPECT_EQ(std::nullopt, got);
}

TEST_F(OwnedDataTest, DeleteOwnedDataLeavesFingers) {
  const auto id = add_owned("gone");
  add_fingers(id, 2);
  add_owned("kept");
  EXPECT_TRUE(delete_owned_data("gone"));
  EXPECT_EQ(std::nullopt, get_link_dataid_by_name("gone"));
  EXPECT_TRUE(get_link_dataid_by_name("kept").has_value());
  // Deleting an item removes its data_owned row and leaves its finger rows, so a caller that wants
  // those gone has to delete them separately.
  EXPECT_EQ(Value(2), query_one("SELECT COUNT(*) FROM finger WHERE dataid = ?", {id}));
  EXPECT_FALSE(delete_owned_data("gone"));
}

TEST_F(OwnedDataTest, TryUpdateAddressList) {
  const auto id = add_owned("n'1");
  // Reads the row anew on each call, so the checks below see what is stored after each attempt.
  // at(0) throws if the row is gone.
  const auto stored = [&] {
    return query_all("SELECT address_list, address_list_epoc_time FROM data_owned WHERE id = ?",
                     {id})
        .at(0);
  };
  EXPECT_EQ("Update address list for name: n'1\n",
            capture_stdout([] { try_update_address_list("n'1", kOwnKey, "list-a", 100); }));
  EXPECT_EQ((Row{Value("list-a"), Value(100)}), stored());

  // A list must be strictly newer than the stored one: with 100 stored, 100 is refused just like
  // 99.
  for (std::int64_t stale : {100, 99}) {
    SCOPED_TRACE(stale);
    EXPECT_EQ("Abort insert, data is stale (too old)\n",
              capture_stdout([&] { try_update_address_list("n'1", kOwnKey, "list-b", stale); }));
    EXPECT_EQ((Row{Value("list-a"), Value(100)}), stored());
  }

  // Time 200 would be new enough, so the refusal comes from the owner: name and key must both
  // match.
  EXPECT_EQ("#Error: cannot update address list, no owned data for name: n'1\n",
            capture_stdout([] { try_update_address_list("n'1", kPeerKey, "list-c", 200); }));
  // With no stored time there is nothing to compare against, so even a later time, 300, is refused
  // and the old list stays.
  database_connection::update("UPDATE data_owned SET address_list_epoc_time = NULL");
  EXPECT_EQ("#Error: cannot update address list, stored time stamp is not a number for name: n'1\n",
            capture_stdout([] { try_update_address_list("n'1", kOwnKey, "list-d", 300); }));
  EXPECT_EQ((Row{Value("list-a"), Value()}), stored());
}

// ---- shared data and folders ----

TEST_F(OwnedDataTest, SharedDataRecords) {
  // 0 means no such row; real ids start at 1, as the first insert below shows.
  EXPECT_EQ(0, get_shared_data_id_by_name_and_rsapub("s", kPeerKey));
  insert_data_shared("s", kPeerKey);
  const auto id = get_shared_data_id_by_name_and_rsapub("s", kPeerKey);
  EXPECT_EQ(1, id);
  EXPECT_EQ(1, get_shared_data_version(id));
  set_shared_data_version(id, 4);
  EXPECT_EQ(4, get_shared_data_version(id));
  EXPECT_EQ("s", get_shared_data_name(id));

  // For a missing row the version is 0 but the name is absent, so the two need different checks.
  EXPECT_EQ(0, get_shared_data_version(id + 1));
  EXPECT_EQ(std::nullopt, get_shared_data_name(id + 1));
  // EXPECT_THROW would check the type alone; catching the error lets the test compare both SQLite
  // codes. The extended one tells a duplicate name and owner from other constraint failures.
  try {
    insert_data_shared("s", kPeerKey);
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(SQLITE_CONSTRAINT, e.code());
    EXPECT_EQ(SQLITE_CONSTRAINT_UNIQUE, e.extended_code());
  }
  insert_data_shared("s", kOwnKey);  // another owner is another item
  EXPECT_EQ(2, get_shared_data_id_by_name_and_rsapub("s", kOwnKey));
}

// A holder records a copy it received with one call: the row when it is new, and the version
// it now holds either way.
TEST_F(OwnedDataTest, PutSharedDataAddsOrUpdatesOneRow) {
  const std::int64_t id = put_shared_data("s", kPeerKey, 3);
  EXPECT_EQ(id, get_shared_data_id_by_name_and_rsapub("s", kPeerKey));
  EXPECT_EQ(3, get_shared_data_version(id));
  // The same id comes back, so anything that refers to the row by id stays valid when a newer
  // version arrives.
  EXPECT_EQ(id, put_shared_data("s", kPeerKey, 5));
  EXPECT_EQ(5, get_shared_data_version(id));
  const std::int64_t other = put_shared_data("s", kOwnKey, 1);  // another owner, another row
  EXPECT_NE(id, other);
  EXPECT_EQ(Value(2), query_one("SELECT COUNT(*) FROM data_shared"));

  EXPECT_TRUE(delete_shared_data("s", kPeerKey));
  EXPECT_FALSE(delete_shared_data("s", kPeerKey));
  EXPECT_EQ(0, get_shared_data_id_by_name_and_rsapub("s", kPeerKey));
  // The other owner's item has the same name and must survive the deletion with its id unchanged.
  EXPECT_EQ(other, get_shared_data_id_by_name_and_rsapub("s", kOwnKey));
}

// The row and its version are one change: when setting the version fails, no new row stays.
TEST_F(OwnedDataTest, PutSharedDataIsOneTransaction) {
  // The trigger lets the insert through and aborts the version update after it. RAISE(ABORT)
  // undoes just the failing statement, so the new row disappears only if the whole transaction is
  // rolled back.
  database_connection::update(
      "CREATE TRIGGER refuse_version BEFORE UPDATE OF data_version ON data_shared "
      "BEGIN SELECT RAISE(ABORT, 'version refused'); END");
  EXPECT_THROW(put_shared_data("s", kPeerKey, 2), DatabaseError);
  EXPECT_EQ(Value(0), query_one("SELECT COUNT(*) FROM data_shared"));
}

TEST_F(OwnedDataTest, LinkByNameAndOwnerPrefersSharedRows) {
  add_owned("both");
  // Version 5 differs from the 1 a new shared row starts with, so the version returned tells which
  // table answered.
  set_owned_data_version(*get_link_dataid_by_name("both"), 5);
  EXPECT_EQ((DataVersionLink{"both", 5}), get_link_data_by_name_and_rsapub("both", kOwnKey));

  // Once a shared row matches the name and owner, it hides the owned one: the result goes from
  // version 5 to 1.
  insert_data_shared("both", kOwnKey);
  EXPECT_EQ((DataVersionLink{"both", 1}), get_link_data_by_name_and_rsapub("both", kOwnKey));
  EXPECT_EQ(std::nullopt, get_link_data_by_name_and_rsapub("both", kPeerKey));
}

TEST_F(OwnedDataTest, FolderNumbersInFirstSeenOrder) {
  // The node's own key maps to a fixed name and takes no folder row, so the first foreign key
  // still gets number 1.
  EXPECT_EQ("local", get_folder(kOwnKey));
  EXPECT_EQ(Value(0), query_one("SELECT COUNT(*) FROM folder"));
  EXPECT_EQ("1", get_folder(kPeerKey));
  EXPECT_EQ("2", get_folder("00cc"));
  // A known key gets its earlier number back and adds no row, which keeps an owner's folder the
  // same between calls.
  EXPECT_EQ("1", get_folder(kPeerKey));
  EXPECT_EQ(Value(2), query_one("SELECT COUNT(*) FROM folder"));
}

}  // namespace
}  // namespace korvane
