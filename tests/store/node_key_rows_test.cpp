/*
 * Checks how the node's RSA key pair is stored as hex text and read back, with what both calls
 * print counted as part of their contract. Tests write through set_rsa_hex_keys and read through
 * the fixture's read(), which returns the texts together with the captured output. The tests
 * create the database themselves, because the last one needs it to be absent.
 */
#include "korvane/store/node_key_rows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using database_query::get_rsa_hex_keys;
using database_query::set_rsa_hex_keys;
using testing::capture_stdout;
using KeyTexts = std::pair<std::optional<std::string>, std::optional<std::string>>;

class NodeKeyRowsTest : public testing::NodeTest {
 protected:
  KeyTexts read(std::string* printed = nullptr) {
    KeyTexts texts;
    // One call yields both results: the lambda fills texts while its output is captured, so the
    // text and the warning belong to the same read.
    const auto out = capture_stdout([&] { texts = get_rsa_hex_keys(); });
    if (printed != nullptr) *printed = out;
    return texts;
  }
};

TEST_F(NodeKeyRowsTest, EmptyTableGivesTwoAbsentValues) {
  create_database();
  std::string out;
  EXPECT_EQ(KeyTexts(), read(&out));
  EXPECT_EQ("", out);
}

TEST_F(NodeKeyRowsTest, TextsAreStoredAsGivenAndTheNewestPairWins) {
  create_database();
  EXPECT_EQ("Pubkey= pub1\n", capture_stdout([] { set_rsa_hex_keys("priv1", "pub1"); }));
  std::string out;
  EXPECT_EQ(KeyTexts("priv1", "pub1"), read(&out));
  EXPECT_EQ("", out);

  EXPECT_EQ("Pubkey= pub 2\n\n", capture_stdout([] { set_rsa_hex_keys("priv2\n", "pub 2\n"); }));
  EXPECT_EQ(KeyTexts("priv2\n", "pub 2\n"), read(&out));
  EXPECT_EQ("Warning! You have multiple RSA keypairs in your datbase! Returning newest one...\n",
            out);
  // Storing adds a row and keeps the older pair, which is why the read above warned.
  EXPECT_EQ(Value(2), database_connection::query_one("SELECT count(*) FROM rsa"));
}

TEST_F(NodeKeyRowsTest, NullTextsReadAsAbsent) {
  create_database();
  database_connection::insert("INSERT INTO rsa (privkey, pubkey) VALUES ('p', NULL)");
  EXPECT_EQ(KeyTexts("p", std::nullopt), read());
}

TEST_F(NodeKeyRowsTest, MissingDatabaseEndsTheProcessWithNothingElsePrinted) {
  // The unary plus turns both lambdas into plain function pointers, giving the braced list a
  // single element type.
  for (const auto& operation : {+[] { get_rsa_hex_keys(); }, +[] { set_rsa_hex_keys("a", "b"); }}) {
    EXPECT_EXIT(
        {
          testing::redirect_stdout_to_stderr();
          operation();
        },
        ::testing::ExitedWithCode(254),
        "^The database does not exist. Try using generate_database\n$");
  }
}

}  // namespace
}  // namespace korvane
