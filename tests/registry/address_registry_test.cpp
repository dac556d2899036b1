// Address translation files: names and paths, creation, readers, rewrites, the two comparisons
// and the refresh that publishes the files, with the working directory equal to the program
// directory and apart from it.
#include "korvane/registry/address_registry.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/store/address_map.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/util/error.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace db = database_connection;
using namespace address_registry;
using testing::capture_stdout;

// One row of a translation file table as an independent reader sees it.
struct FileRow {
  // The id takes part in the comparison, so an expected row pins down the AUTOINCREMENT value the
  // engine handed out as well as the address. That is how the tests tell a rewritten row from one
  // that was left in place.
  std::int64_t id = 0;
  std::string pubkey, ip, port;
  friend bool operator==(const FileRow&, const FileRow&) = default;
  // Lets googletest print the rows of a failed comparison in readable form.
  friend std::ostream& operator<<(std::ostream& os, const FileRow& r) {
    return os << "{" << r.id << ", " << r.pubkey << ", " << r.ip << ", " << r.port << "}";
  }
};

// Opens `file` read-only with its own sqlite3 handle, apart from the library's connections.
class RawFile {
 public:
  // The handle goes into db_ before the result code is looked at, because sqlite3_open_v2 can hand
  // back a handle even when it fails. The throw then destroys the already built member, which
  // closes that handle. Read-only mode also means that a file that does not exist gives an
  // exception here and is not created by the check itself.
  explicit RawFile(const fs::path& file) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  }

  // Gives every column as text, so one function serves both the schema queries and the row
  // queries. An SQL NULL becomes the word NULL, which a stored text of the same spelling would
  // also give.
  std::vector<std::vector<std::string>> query(const std::string& sql) const {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_.get()));
    }
    // From here the statement is finalized on every way out, including an exception while rows are
    // copied. It has to be gone before db_ closes, since sqlite3_close refuses a connection that
    // still has open statements.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(raw) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(raw); ++c) {
        // The pointer is null for an SQL NULL and stays valid only until the next step, so the
        // text is copied into the row at once.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
        row.emplace_back(text ? text : "NULL");
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // The table name is pasted into the SQL because a name cannot be bound as a parameter; callers
  // pass fixed table names. Sorting by id makes the result independent of the order in which the
  // engine happens to visit the rows.
  std::vector<FileRow> rows(const std::string& table) const {
    std::vector<FileRow> out;
    for (const auto& r : query("SELECT id, pubkey, ip, port FROM " + table + " ORDER BY id")) {
      out.push_back({std::stoll(r[0]), r[1], r[2], r[3]});
    }
    return out;
  }

 private:
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_{nullptr, &sqlite3_close};
};

// A file that cannot be opened gives an empty string, not an error. Binary mode matters because
// the results are compared byte for byte with database files and decrypted content.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AddressRegistryTest : public testing::NodeTest {
 protected:
  // The order counts: the base class prepares the directory that dir() names, and the keys are
  // there before the node is created. The folder "trans" is made by hand because the registry
  // functions do not make it themselves.
  void SetUp() override {
    NodeTest::SetUp();
    testing::test_public_text();  // may generate the keys, which must not happen inside a capture
    create_node();
    fs::create_directory(dir() / "trans");
  }

  static const std::string& own_key() { return testing::test_public_text(); }
  // The entry a node writes for itself, which comes first in each rewritten table. Only the id
  // differs from one rewrite to the next, so the tests pass it in.
  static FileRow own_row(std::int64_t id) { return {id, own_key(), "127.0.0.1", "46000"}; }

  // Names the newest row only when called straight after an insert into the same table, as both
  // helpers below do.
  static std::int64_t last_id(const char* table) {
    return db::query_one(std::string("SELECT MAX(id) FROM ") + table)->as_int();
  }

  // An owned item row as the records see it (publication is not needed for the file work).
  static std::int64_t add_item(const std::string& name, const std::string& kind = "0") {
    // Writes the row directly instead of going through insert_file, so no data file is needed and
    // nothing is printed. The kind is stored as text; with the default "0" a refresh covers both
    // registry files.
    db::update("INSERT INTO data_owned (name, address_translation_file) VALUES (?, ?)",
               {Value(name), Value(kind)});
    return last_id("data_owned");
  }

  static std::int64_t add_peer(const std::string& ip, const std::string& port,
                               const std::string& pubkey) {
    // Each call adds a new node row, so two holders never share one, even with equal addresses.
    db::update("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)",
               {Value(ip), Value(port), Value(pubkey)});
    return last_id("node");
  }

  // A finger of the item on a new node with that key.
  static void add_holder(const std::string& item, const std::string& ip, const std::string& key) {
    // The item must already be in the records, because the result of the lookup is dereferenced
    // without a test. Holders use port 46001 while the node itself uses 46000, which keeps the two
    // apart in the expected rows.
    database_query::insert_finger(add_peer(ip, "46001", key),
                                  *database_query::get_link_dataid_by_name(item));
  }

  // The file below the program directory.
  fs::path in_program_dir(const std::string& relative) const { return dir() / relative; }

  // What insert_our_data prints when it publishes a registry file.
  static std::string publication_lines(const std::string& name) {
    // For "photos_tr" the last line reads "File: photos_tr.atf". These lines appear before the
    // file is looked for, so they are also expected when publication then fails.
    return "Insert new/update data:\nName: " + name + "\nFolder: trans\nFile: " + name + ".atf\n";
  }

  // A published registry item as its data_owned row holds it.
  struct Published {
    // Version 0 stands for "not published" in the expectations of the parameterized test; a first
    // publication gives 1.
    std::int64_t version = 0;
    std::string key, iv;
  };
  // Checks what every published registry item has in common and returns its version and key.
  static Published published(const std::string& name) {
    const Rows rows = db::query_all(
        "SELECT data_version, key, iv, pubkey, address_translation_file, originalfilename"
        " FROM data_owned WHERE name = ?",
        {Value(name)});
    // Exactly one row is expected even after a second refresh, which shows that publishing again
    // updates the item and does not add another. A fatal ASSERT cannot be used in a function that
    // returns a value, hence the recorded failure and the early return.
    if (rows.size() != 1) {
      ADD_FAILURE() << name << ": " << rows.size() << " rows";
      return {};
    }
    const Row& row = rows[0];
    EXPECT_TRUE(row[3].is_null()) << name;
    EXPECT_EQ(Value("0"), row[4]) << name;
    EXPECT_EQ(Value(name + ".atf"), row[5]) << name;
    // Found by name, not by name and the node's own key.
    EXPECT_TRUE(database_query::get_link_dataid_by_name(name).has_value());
    EXPECT_EQ(std::nullopt, database_query::get_originalfilename_from_data(name, own_key()));
    return {row[0].as_int(), row[1].as_text(), row[2].as_text()};
  }

  // The content of the item's encrypted data file (below the program directory).
  Bytes decrypt_published(const Published& item, const std::string& name) const {
    // Key and iv are held as text in data_owned and have to be decoded first. Both results are
    // dereferenced directly, so the item must come from a successful published() call.
    const encryption::CipherHelper cipher(*rsa_helper::decode_key_text(item.key),
                                          *rsa_helper::decode_key_text(item.iv));
    return cipher.decrypt(to_bytes(read_bytes(in_program_dir("data/local/" + name + ".aes"))),
                          true);
  }

  static bool is_item(const std::string& name) {
    return database_query::get_link_dataid_by_name(name).has_value();
  }
};

// Needs no node, so it runs without the fixture. The paths are relative: the same text is tested
// for existence below the working directory and opened below the program directory, a difference
// the tests of AddressRegistryApartTest depend on.
TEST(AddressRegistryNamesTest, NamesAndPaths) {
  EXPECT_EQ("trans", get_translation_folder());
  EXPECT_EQ("trans", get_substitution_folder());
  EXPECT_EQ("photos_tr", generate_trans_name("photos"));
  EXPECT_EQ("photos_sub", generate_sub_name("photos"));
  EXPECT_EQ("photos_tr.atf", generate_trans_file_name("photos"));
  EXPECT_EQ("photos_sub.atf", generate_sub_file_name("photos"));
  EXPECT_EQ("trans/photos_tr.atf", get_trans_file_path("photos"));
  EXPECT_EQ("trans/photos_sub.atf", get_sub_file_path("photos"));
}

TEST_F(AddressRegistryTest, CreateMakesBothFilesWithTheirTwoTables) {
  EXPECT_EQ("", capture_stdout([] { create_address_registry_files("photos"); }));
  for (const char* file : {"trans/photos_tr.atf", "trans/photos_sub.atf"}) {
    SCOPED_TRACE(file);
    const RawFile raw(in_program_dir(file));
    // SQLite keeps the text of each CREATE TABLE statement in sqlite_master, so the comparison
    // covers column order, types and even spacing. A change to the statement in the library has to
    // be repeated here.
    const std::vector<std::vector<std::string>> want{
        {"address",
         "CREATE TABLE address (id INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR, ip CHAR, "
         "port CHAR)"},
        {"other_tr_sub_address",
         "CREATE TABLE other_tr_sub_address (id INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR, "
         "ip CHAR, port CHAR)"}};
    // AUTOINCREMENT makes the engine add its own table sqlite_sequence, which the name filter
    // leaves out. Ordering by rowid gives the tables in the order they were created.
    EXPECT_EQ(want, raw.query("SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite%' "
                              "ORDER BY rowid"));
    EXPECT_TRUE(raw.rows("address").empty());
    EXPECT_TRUE(raw.rows("other_tr_sub_address").empty());
  }
}

TEST_F(AddressRegistryTest, FilesAreOwnerOnlyWhateverTheUmask) {
  // With a mask of 0 the system takes no permission bits away, so the mode seen below is the one
  // the library asked for. The mask belongs to the whole process and is put back before any
  // assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  capture_stdout([] { create_address_registry_files("photos"); });
  ::umask(old_mask);
  for (const char* file : {"trans/photos_tr.atf", "trans/photos_sub.atf"}) {
    struct stat info {};
    ASSERT_EQ(0, ::stat(in_program_dir(file).c_str(), &info)) << file;
    // The mask 07777 drops the file type bits and keeps the permissions together with the setuid,
    // setgid and sticky bits, so none of those may be set either.
    EXPECT_EQ(0600u, info.st_mode & 07777) << file;
  }
}

TEST_F(AddressRegistryTest, CreatingExistingFilesFailsBeforeTheSubstitutionFile) {
  const fs::path trans = in_program_dir("trans/photos_tr.atf");
  const fs::path sub = in_program_dir("trans/photos_sub.atf");

  // Translation file already made, substitution file missing: it stays missing.
  create_tr_sub_database_file(get_trans_file_path("photos"));
  // A try block is used in place of EXPECT_THROW because the message is checked too. It names the
  // first table of the translation file, so creation stopped there.
  try {
    create_address_registry_files("photos");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ("table address already exists", e.what());
  }
  // The translation file is created first, and its exception ends the call before the substitution
  // file is reached.
  EXPECT_FALSE(fs::exists(sub));

  // Both made and filled: the substitution file keeps every byte.
  create_tr_sub_database_file(get_sub_file_path("photos"));
  add_item("photos");
  set_addresses("photos", false);
  const std::string before = read_bytes(sub);
  // Makes sure there is something to lose: the single row is the node's own entry, as the item has
  // no holders. Without it an equal byte comparison would say little.
  ASSERT_EQ(1u, RawFile(sub).rows("address").size());
  EXPECT_THROW(create_address_registry_files("photos"), DatabaseError);
  EXPECT_EQ(before, read_bytes(sub));
  // The failed second creation must leave the translation file with its two tables and nothing
  // more. The lambda is called on the spot to collect their names.
  EXPECT_EQ(std::vector<std::string>({"address", "other_tr_sub_address"}), [&] {
    std::vector<std::string> names;
    for (auto& r : RawFile(trans).query("SELECT name FROM sqlite_master WHERE name NOT "
                                        "LIKE 'sqlite%' ORDER BY rowid")) {
      names.push_back(r[0]);
    }
    return names;
  }());
}

TEST_F(AddressRegistryTest, MissingTransFolderCreatesNothing) {
  // The folder is still empty here, which fs::remove requires of a directory.
  fs::remove(dir() / "trans");
  // A file that cannot be opened does not stop the call, unlike a table that already exists: the
  // second message shows that the substitution file was tried as well.
  const std::string out = capture_stdout([] { create_address_registry_files("photos"); });
  // The engine's message once for each file, and no folder made.
  EXPECT_EQ("unable to open database file\nunable to open database file\n", out);
  EXPECT_FALSE(fs::exists(dir() / "trans"));

  add_item("photos");
  // Nothing is printed because set_addresses first tests whether the file exists and returns
  // quietly if it does not. It never gets as far as opening a connection, which would have printed
  // the engine's message.
  EXPECT_EQ("", capture_stdout([] {
              set_addresses("photos", true);
              set_addresses("photos", false);
            }));
  EXPECT_FALSE(fs::exists(dir() / "trans"));
  AddressMap read;
  EXPECT_EQ("load_adresses() could not find file: trans/photos_tr.atf\n",
            capture_stdout([&] { read = load_adresses("trans/photos_tr.atf"); }));
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(get_addresses_from_translation_file("photos").empty());
  EXPECT_TRUE(get_other_addresses_from_tr_sub_file("trans/photos_sub.atf").empty());
  EXPECT_FALSE(verify_addres_database("photos"));  // the own entry is missing from the file
}

TEST_F(AddressRegistryTest, ReadersKeepRowOrderAndLetALaterRowReplaceValues) {
  create_address_registry_files("photos");
  {
    // The inner scope ends this connection before the readers open the file. The rows go in by
    // plain SQL because the library's own rewrite would not produce repeated keys or NULL values.
    auto connection = db::get_connection(false, get_trans_file_path("photos"));
    ASSERT_TRUE(connection);
    for (const char* sql : {
             "INSERT INTO address (pubkey, ip, port) VALUES ('k2', '10.0.0.2', '2')",
             "INSERT INTO address (pubkey, ip, port) VALUES ('k1', '10.0.0.1', '1')",
             "INSERT INTO address (pubkey, ip, port) VALUES ('k2', '10.0.0.9', '9')",
             "INSERT INTO address (pubkey, ip, port) VALUES (NULL, '10.0.0.3', '3')",
             "INSERT INTO address (pubkey, ip, port) VALUES ('k4', NULL, '4')",
             "INSERT INTO other_tr_sub_address (pubkey, ip, port) VALUES ('o1', '10.1.0.1', 7)",
         }) {
      connection->execute(sql);
    }
    connection->commit();
  }
  const std::vector<AddressEntry> want{{"k2", "10.0.0.9", "9"}, {"k1", "10.0.0.1", "1"}};
  // The port went in as the number 7 and comes back as the text "7".
  const std::vector<AddressEntry> want_other{{"o1", "10.1.0.1", "7"}};
  EXPECT_EQ(want, load_adresses("trans/photos_tr.atf").entries());
  EXPECT_EQ(want, get_addresses_from_translation_file("photos").entries());
  EXPECT_EQ(want_other, load_adresses("trans/photos_tr.atf", true).entries());
  EXPECT_EQ(want_other, get_other_addresses_from_tr_sub_file("trans/photos_tr.atf").entries());

  // Only load_adresses reports a missing file.
  EXPECT_EQ("", capture_stdout([] {
              EXPECT_TRUE(get_addresses_from_translation_file("music").empty());
              EXPECT_TRUE(get_other_addresses_from_tr_sub_file("trans/music_sub.atf").empty());
            }));
  EXPECT_EQ("load_adresses() could not find file: trans/music_sub.atf\n", capture_stdout([] {
              EXPECT_TRUE(load_adresses("trans/music_sub.atf", true).empty());
            }));
}

TEST_F(AddressRegistryTest, GetAllAddressesOfAnUnknownNameIsTheOwnEntry) {
  // The node counts itself as a holder of every name, so the result is never empty, even for a
  // name the records do not know.
  const std::vector<AddressEntry> own{{own_key(), "127.0.0.1", "46000"}};
  EXPECT_EQ(own, get_all_addresses("nothing").entries());
  add_item("photos");
  add_holder("photos", "10.0.0.1", "k1");
  add_holder("photos", "10.0.0.2", "k2");
  // The own entry leads and the holders follow in the order their fingers were added. Rewrites
  // keep this order, which is why the expected file rows can be listed with fixed ids.
  const std::vector<AddressEntry> want{
      own[0], {"k1", "10.0.0.1", "46001"}, {"k2", "10.0.0.2", "46001"}};
  EXPECT_EQ(want, get_all_addresses("photos").entries());
}

TEST_F(AddressRegistryTest, SetAddressesRewritesInMapOrderAndNeverCreatesAFile) {
  add_item("photos");
  // Each file's second table lists the holders of the opposite registry item: the translation file
  // lists those of photos_sub, the substitution file those of photos_tr. Both items are needed
  // here to tell the two directions apart.
  add_item("photos_sub");
  add_item("photos_tr");
  add_holder("photos", "10.0.0.1", "k1");
  add_holder("photos", "10.0.0.2", "k2");
  add_holder("photos_sub", "10.0.0.3", "k3");

  EXPECT_EQ("", capture_stdout([] { set_addresses("photos", true); }));
  EXPECT_FALSE(fs::exists(in_program_dir("trans/photos_tr.atf")));

  create_address_registry_files("photos");
  EXPECT_EQ("", capture_stdout([] { set_addresses("photos", true); }));
  // This reader stays open through the later rewrites. That works because each query finalizes its
  // statement, so no read lock is left behind and the next query sees the newly committed rows.
  const RawFile trans(in_program_dir("trans/photos_tr.atf"));
  EXPECT_EQ((std::vector<FileRow>{
                own_row(1), {2, "k1", "10.0.0.1", "46001"}, {3, "k2", "10.0.0.2", "46001"}}),
            trans.rows("address"));
  EXPECT_EQ((std::vector<FileRow>{own_row(1), {2, "k3", "10.0.0.3", "46001"}}),
            trans.rows("other_tr_sub_address"));
  // The substitution file was not touched.
  EXPECT_TRUE(RawFile(in_program_dir("trans/photos_sub.atf")).rows("address").empty());

  // A rewrite replaces the rows; their ids go on above the deleted ones.
  add_holder("photos", "10.0.0.4", "k4");
  set_addresses("photos", true);
  // The first rewrite used ids 1 to 3 in this table and 1 to 2 in the other. AUTOINCREMENT never
  // hands out a used id again, so the second rewrite starts at 4 here and at 3 there.
  EXPECT_EQ((std::vector<FileRow>{own_row(4),
                                  {5, "k1", "10.0.0.1", "46001"},
                                  {6, "k2", "10.0.0.2", "46001"},
                                  {7, "k4", "10.0.0.4", "46001"}}),
            trans.rows("address"));
  EXPECT_EQ((std::vector<FileRow>{own_row(3), {4, "k3", "10.0.0.3", "46001"}}),
            trans.rows("other_tr_sub_address"));

  set_addresses("photos", false);
  const RawFile sub(in_program_dir("trans/photos_sub.atf"));
  // The node itself plus k1, k2 and k4. The other table holds only the own entry because photos_tr
  // has no holder, and its id is 1 because this file had not been written before.
  EXPECT_EQ(4u, sub.rows("address").size());
  EXPECT_EQ((std::vector<FileRow>{own_row(1)}), sub.rows("other_tr_sub_address"));
}

TEST_F(AddressRegistryTest, VerifyComparesWithoutOrder) {
  add_item("photos");
  add_holder("photos", "10.0.0.1", "k1");
  create_address_registry_files("photos");
  EXPECT_FALSE(verify_addres_database("photos"));  // empty tables
  // Both files are filled because the checks read different ones: verify_addres_database and
  // verify_tr_sub_addresses with true read the translation file, with false the substitution file.
  set_addresses("photos", true);
  set_addresses("photos", false);
  EXPECT_TRUE(verify_addres_database("photos"));
  EXPECT_TRUE(verify_tr_sub_addresses("photos", true));
  EXPECT_TRUE(verify_tr_sub_addresses("photos", false));

  // The same locations in another order still match.
  {
    auto connection = db::get_connection(false, get_trans_file_path("photos"));
    // The own row moves from id 1 to 101 while k1 stays at 2, so readers that sort by id now give
    // k1 first. The assertion after it confirms that the order really changed before the
    // comparison is repeated.
    connection->execute("UPDATE address SET id = id + 100 WHERE pubkey != 'k1'");
    connection->commit();
  }
  ASSERT_EQ("k1", get_addresses_from_translation_file("photos").entries().front().pubkey);
  EXPECT_TRUE(verify_addres_database("photos"));

  // A changed port, or one more holder, does not.
  db::update("UPDATE node SET port = '5' WHERE pubkey = 'k1'");
  EXPECT_FALSE(verify_addres_database("photos"));
  // Putting the port back makes the comparison succeed again, so the failure above came from the
  // port alone.
  db::update("UPDATE node SET port = '46001' WHERE pubkey = 'k1'");
  EXPECT_TRUE(verify_addres_database("photos"));
  add_holder("photos", "10.0.0.2", "k2");
  EXPECT_FALSE(verify_addres_database("photos"));
  // The other tables list the registry items, which gained nothing.
  EXPECT_TRUE(verify_tr_sub_addresses("photos", true));
  EXPECT_TRUE(verify_tr_sub_addresses("photos", false));
  // The translation file should now list k3 as a holder of photos_sub and does not, so its check
  // fails. The substitution file looks at photos_tr, which is still unknown, and keeps matching.
  add_item("photos_sub");
  add_holder("photos_sub", "10.0.0.3", "k3");
  EXPECT_FALSE(verify_tr_sub_addresses("photos", true));
  EXPECT_TRUE(verify_tr_sub_addresses("photos", false));
}

// Which files an address kind refreshes.
struct KindCase {
  // Kind 0 refreshes both files, 1 only the substitution file, 2 only the translation file; 3 and
  // -1 refresh neither. The flags drive every expectation of the parameterized test.
  std::int64_t kind;
  bool translation;
  bool substitution;
};

class AddressRegistryLifeTest : public AddressRegistryTest,
                                public ::testing::WithParamInterface<KindCase> {};

// One item from insertion through two refreshes, with fingers added in between.
TEST_P(AddressRegistryLifeTest, InsertCreateRefreshAddFingersRefreshAgain) {
  const KindCase k = GetParam();
  std::ofstream("photos.txt") << std::string(100, 'p');
  // The item goes in through the real insertion with its kind, and the output is captured so that
  // it does not mix with the refresh output checked later.
  capture_stdout([&] { insert_data::insert_file("photos", ".", "photos.txt", k.kind); });
  const std::int64_t id = *database_query::get_link_dataid_by_name("photos");
  create_address_registry_files("photos");
  const fs::path trans_file = in_program_dir("trans/photos_tr.atf");
  const fs::path sub_file = in_program_dir("trans/photos_sub.atf");
  const std::vector<FileRow> none;

  // First refresh: only the node itself holds anything.
  std::string want_out;
  // The translation file is published before the substitution file, so the order of these two
  // lines is part of the expectation.
  if (k.translation) want_out += publication_lines("photos_tr");
  if (k.substitution) want_out += publication_lines("photos_sub");
  EXPECT_EQ(want_out, capture_stdout([&] { refresh_data_addresses(id); }));
  const std::vector<FileRow> own_only{own_row(1)};
  for (const char* table : {"address", "other_tr_sub_address"}) {
    SCOPED_TRACE(table);
    // A refresh rewrites both tables of a file or neither. At this point no registry item has a
    // holder on another node, so the other table also gets only the own entry.
    EXPECT_EQ(k.translation ? own_only : none, RawFile(trans_file).rows(table));
    EXPECT_EQ(k.substitution ? own_only : none, RawFile(sub_file).rows(table));
  }
  EXPECT_EQ(k.translation, is_item("photos_tr"));
  EXPECT_EQ(k.substitution, is_item("photos_sub"));
  // Kept for the second refresh, which has to leave key and iv as they are.
  const Published trans1 = k.translation ? published("photos_tr") : Published{};
  const Published sub1 = k.substitution ? published("photos_sub") : Published{};
  EXPECT_EQ(k.translation ? 1 : 0, trans1.version);
  EXPECT_EQ(k.substitution ? 1 : 0, sub1.version);
  // A file that was not refreshed still has empty tables and lacks the own entry, so its
  // comparison fails; for such kinds the expected answer stays false throughout.
  EXPECT_EQ(k.translation, verify_addres_database("photos"));
  EXPECT_EQ(k.translation, verify_tr_sub_addresses("photos", true));
  EXPECT_EQ(k.substitution, verify_tr_sub_addresses("photos", false));

  // A finger of the item on a new node changes its own locations only.
  add_holder("photos", "10.0.0.1", "k1");
  EXPECT_FALSE(verify_addres_database("photos"));
  EXPECT_EQ(k.translation, verify_tr_sub_addresses("photos", true));
  EXPECT_EQ(k.substitution, verify_tr_sub_addresses("photos", false));
  // Fingers of the published registry items on new nodes change the other tables' view.
  if (k.translation) add_holder("photos_tr", "10.0.0.2", "k2");
  if (k.substitution) add_holder("photos_sub", "10.0.0.3", "k3");
  // With kind 0 both items gained a holder, so both files are out of date. With kind 2 only
  // photos_tr gained one, and that belongs in the substitution file, so the translation file still
  // matches; kind 1 is the mirror image. With 3 and -1 the tables are empty and both checks fail.
  EXPECT_EQ(k.translation && !k.substitution, verify_tr_sub_addresses("photos", true));
  EXPECT_EQ(k.substitution && !k.translation, verify_tr_sub_addresses("photos", false));

  // Second refresh: the rewritten rows, new versions under the same keys.
  EXPECT_EQ(want_out, capture_stdout([&] { refresh_data_addresses(id); }));
  // The first refresh used id 1, so the own entry is written again as 2 and k1 follows as 3.
  const std::vector<FileRow> own_rows{own_row(2), {3, "k1", "10.0.0.1", "46001"}};
  std::vector<FileRow> trans_other{own_row(2)};
  if (k.substitution) trans_other.push_back({3, "k3", "10.0.0.3", "46001"});
  std::vector<FileRow> sub_other{own_row(2)};
  if (k.translation) sub_other.push_back({3, "k2", "10.0.0.2", "46001"});
  EXPECT_EQ(k.translation ? own_rows : none, RawFile(trans_file).rows("address"));
  EXPECT_EQ(k.translation ? trans_other : none, RawFile(trans_file).rows("other_tr_sub_address"));
  EXPECT_EQ(k.substitution ? own_rows : none, RawFile(sub_file).rows("address"));
  EXPECT_EQ(k.substitution ? sub_other : none, RawFile(sub_file).rows("other_tr_sub_address"));
  if (k.translation) {
    const Published trans2 = published("photos_tr");
    EXPECT_EQ(2, trans2.version);
    EXPECT_EQ(trans1.key, trans2.key);
    EXPECT_EQ(trans1.iv, trans2.iv);
    // Equal content shows that the file was rewritten first and encrypted afterwards; the other
    // order would have published the rows of the first refresh.
    EXPECT_EQ(to_bytes(read_bytes(trans_file)), decrypt_published(trans2, "photos_tr"));
  }
  if (k.substitution) {
    const Published sub2 = published("photos_sub");
    EXPECT_EQ(2, sub2.version);
    EXPECT_EQ(sub1.key, sub2.key);
    EXPECT_EQ(sub1.iv, sub2.iv);
    EXPECT_EQ(to_bytes(read_bytes(sub_file)), decrypt_published(sub2, "photos_sub"));
  }
  // After the second refresh the files agree with the records again, wherever the kind lets them
  // be written.
  EXPECT_EQ(k.translation, verify_addres_database("photos"));
  EXPECT_EQ(k.translation, verify_tr_sub_addresses("photos", true));
  EXPECT_EQ(k.substitution, verify_tr_sub_addresses("photos", false));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AddressRegistryLifeTest,
                         ::testing::Values(KindCase{0, true, true}, KindCase{1, false, true},
                                           KindCase{2, true, false}, KindCase{3, false, false},
                                           KindCase{-1, false, false}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the sign
                           // is spelled out: -1 becomes KindMinus1.
                           return "Kind" + std::string(info.param.kind < 0 ? "Minus" : "") +
                                  std::to_string(std::abs(info.param.kind));
                         });

TEST_F(AddressRegistryTest, RefreshFailurePaths) {
  std::ofstream("photos.txt") << "p";
  capture_stdout([] { insert_data::insert_file("photos", ".", "photos.txt"); });
  const std::int64_t id = *database_query::get_link_dataid_by_name("photos");

  // An id without an item: the records' line, nothing written.
  EXPECT_EQ("#ERROR trying to get get_translation_file_type for inexisting (owned) data id: " +
                std::to_string(id + 1) + "\n",
            capture_stdout([&] { refresh_data_addresses(id + 1); }));
  EXPECT_TRUE(fs::is_empty(dir() / "trans"));
  // Only the inserted item is there, so the failed refresh published nothing under any name.
  EXPECT_EQ(1, db::query_one("SELECT COUNT(*) FROM data_owned")->as_int());

  // Files never created: neither is made, neither is published.
  EXPECT_EQ(publication_lines("photos_tr") + "#Error: cannot find file trans/photos_tr.atf\n" +
                publication_lines("photos_sub") + "#Error: cannot find file trans/photos_sub.atf\n",
            capture_stdout([&] { refresh_data_addresses(id); }));
  EXPECT_TRUE(fs::is_empty(dir() / "trans"));
  // A failed publication must not leave a half-made item row behind. The error for the first file
  // does not keep the second from being tried.
  EXPECT_EQ(1, db::query_one("SELECT COUNT(*) FROM data_owned")->as_int());
}

// Names that could lead out of "trans", or name no file, never reach a path.
TEST_F(AddressRegistryTest, RefusedDataNamesTouchNoFile) {
  // Where "trans/<name>_tr.atf" of the name "../evil" would lead: a file that must stay as it is.
  create_tr_sub_database_file("evil_tr.atf");
  create_tr_sub_database_file("evil_sub.atf");
  const std::string evil_before = read_bytes(dir() / "evil_tr.atf");
  // The last name is built with an explicit length because a plain literal would end at the zero
  // byte and become "a".
  const std::string names[] = {"", ".", "..", "../evil", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Every name is put into the records first, so a refusal comes from the check of the name and
    // not from an unknown item or id.
    add_item(name);
    const std::int64_t id = last_id("data_owned");
    // Separate callables let each function be captured on its own, so the one-line rule below
    // applies to each and not to their sum.
    const std::function<void()> calls[] = {
        [&] { create_address_registry_files(name); },
        [&] { set_addresses(name, true); },
        [&] { set_addresses(name, false); },
        [&] { EXPECT_TRUE(get_addresses_from_translation_file(name).empty()); },
        [&] { EXPECT_FALSE(verify_addres_database(name)); },
        [&] { EXPECT_FALSE(verify_tr_sub_addresses(name, true)); },
        [&] { EXPECT_FALSE(verify_tr_sub_addresses(name, false)); },
        [&] { refresh_data_addresses(id); },
    };
    for (const auto& call : calls) {
      const std::string out = capture_stdout(call);
      EXPECT_TRUE(out.starts_with("#Error: invalid data name: ")) << out;
      // Exactly one line means the name is refused once for the whole call, also by a refresh that
      // would otherwise handle two files.
      EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir() / "trans"));
  EXPECT_EQ(evil_before, read_bytes(dir() / "evil_tr.atf"));
  EXPECT_TRUE(RawFile(dir() / "evil_tr.atf").rows("address").empty());
  EXPECT_TRUE(RawFile(dir() / "evil_sub.atf").rows("address").empty());
  EXPECT_FALSE(fs::exists(dir() / "a"));
  // One row for each name inserted here and none besides, so no refresh added a registry item.
  EXPECT_EQ(std::size(names),
            static_cast<std::size_t>(db::query_one("SELECT COUNT(*) FROM data_owned")->as_int()));
}

// The working directory apart from the program directory (a folder inside it): existence tests
// look below the working directory, every open and write below the program directory.
class AddressRegistryApartTest : public AddressRegistryTest {
 protected:
  // The node is created while both directories are still the same; only then does the process move
  // into "work". Relative paths used directly by a test therefore lead there from now on.
  void SetUp() override {
    AddressRegistryTest::SetUp();
    fs::create_directory(dir() / "work");
    fs::current_path(dir() / "work");
  }
  fs::path in_work_dir(const std::string& relative) const { return dir() / "work" / relative; }
};

TEST_F(AddressRegistryApartTest, OpensBelowTheProgramDirectoryTestsBelowTheWorkingDirectory) {
  add_item("photos");
  add_holder("photos", "10.0.0.1", "k1");
  create_address_registry_files("photos");
  EXPECT_TRUE(fs::exists(in_program_dir("trans/photos_tr.atf")));
  EXPECT_TRUE(fs::exists(in_program_dir("trans/photos_sub.atf")));
  EXPECT_FALSE(fs::exists(in_work_dir("trans")));

  // Nothing below the working directory: the files look missing.
  set_addresses("photos", true);
  // The file exists and could be opened, but the existence test looks below "work", finds nothing
  // and ends the call before any row is written.
  EXPECT_TRUE(RawFile(in_program_dir("trans/photos_tr.atf")).rows("address").empty());
  EXPECT_EQ("load_adresses() could not find file: trans/photos_tr.atf\n",
            capture_stdout([] { EXPECT_TRUE(load_adresses("trans/photos_tr.atf").empty()); }));
  EXPECT_FALSE(verify_addres_database("photos"));

  // A file of that name below the working directory lets the program directory's file be
  // rewritten and read; the working directory's own file is left alone.
  fs::create_directory(in_work_dir("trans"));
  // Only the existence of this file counts. Its content is no database on purpose, so opening it
  // by mistake would show up as an error or a changed file.
  std::ofstream(in_work_dir("trans/photos_tr.atf")) << "not a database";
  set_addresses("photos", true);
  EXPECT_EQ("not a database", read_bytes(in_work_dir("trans/photos_tr.atf")));
  EXPECT_EQ((std::vector<FileRow>{own_row(1), {2, "k1", "10.0.0.1", "46001"}}),
            RawFile(in_program_dir("trans/photos_tr.atf")).rows("address"));
  EXPECT_TRUE(verify_addres_database("photos"));
  EXPECT_TRUE(verify_tr_sub_addresses("photos", true));
  // The own entry and k1.
  EXPECT_EQ(2u, load_adresses("trans/photos_tr.atf").size());

  // The substitution file still looks missing.
  set_addresses("photos", false);
  // Only photos_tr.atf was placed below "work", and each file is tested for itself, so this call
  // again writes nothing.
  EXPECT_TRUE(RawFile(in_program_dir("trans/photos_sub.atf")).rows("address").empty());
  EXPECT_FALSE(verify_tr_sub_addresses("photos", false));
}

TEST_F(AddressRegistryApartTest, AFileWithoutAConnectionChangesNothing) {
  // Present below the working directory, while the program directory has no "trans" folder.
  add_item("photos");
  // No registry file has been created yet, so the folder is empty and can be removed.
  fs::remove(dir() / "trans");
  fs::create_directory(in_work_dir("trans"));
  std::ofstream(in_work_dir("trans/photos_tr.atf")) << "x";
  AddressMap read;
  // The existence test passes this time, so the message is the engine's about the failed open and
  // not the reader's about a file it could not find.
  EXPECT_EQ("unable to open database file\n",
            capture_stdout([&] { read = load_adresses("trans/photos_tr.atf"); }));
  EXPECT_TRUE(read.empty());
  EXPECT_EQ("unable to open database file\n",
            capture_stdout([] { set_addresses("photos", true); }));
  EXPECT_EQ("x", read_bytes(in_work_dir("trans/photos_tr.atf")));
  EXPECT_FALSE(fs::exists(dir() / "trans"));
}

TEST_F(AddressRegistryApartTest,
       RefreshRewritesBelowTheProgramDirectoryAndPublishesTheWorkingCopy) {
  // The working directory is "work" now, so the source file is written there, where insert_file is
  // told to look for it.
  std::ofstream("photos.txt") << "p";
  capture_stdout([] { insert_data::insert_file("photos", ".", "photos.txt"); });
  const std::int64_t id = *database_query::get_link_dataid_by_name("photos");
  create_address_registry_files("photos");
  // Only the translation file exists below the working directory.
  fs::create_directory(in_work_dir("trans"));
  // Content that cannot be mistaken for a database, so the decrypted bytes show which of the two
  // files was published.
  const std::string working_copy(300, 'w');
  std::ofstream(in_work_dir("trans/photos_tr.atf")) << working_copy;

  EXPECT_EQ(publication_lines("photos_tr") + publication_lines("photos_sub") +
                "#Error: cannot find file trans/photos_sub.atf\n",
            capture_stdout([&] { refresh_data_addresses(id); }));
  // The rewrite passed the existence test because of the working copy, but it went to the program
  // directory. For the substitution file there is no such copy, so it stays empty and is not
  // published.
  EXPECT_EQ((std::vector<FileRow>{own_row(1)}),
            RawFile(in_program_dir("trans/photos_tr.atf")).rows("address"));
  EXPECT_TRUE(RawFile(in_program_dir("trans/photos_sub.atf")).rows("address").empty());
  // What was published is the working directory's file; the encrypted file lies below the
  // program directory.
  const Published trans = published("photos_tr");
  EXPECT_EQ(to_bytes(working_copy), decrypt_published(trans, "photos_tr"));
  EXPECT_FALSE(fs::exists(in_work_dir("data")));
  EXPECT_FALSE(is_item("photos_sub"));
}

}  // namespace
}  // namespace korvane
