/*
 * Checks how named settings are read from and written to the node database. A read tries the text
 * table, then the integer table, then the caller's default, and the tests compare both the value
 * returned and the exact text printed. Most tests call create_database() first, which fills in
 * starting rows such as the port; one leaves it out on purpose to see what a read does with no
 * database. Statements run through update() put rows in place that the setter would not add.
 */
#include "korvane/store/configuration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/util/error.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using configuration::get_configuration_value;
using database_connection::update;
using testing::capture_stdout;

class ConfigurationTest : public testing::NodeTest {
 protected:
  // Runs the lookup and returns its value and what it printed.
  std::pair<std::optional<Setting>, std::string> look_up(const std::string& name,
                                                         std::optional<Setting> fallback = {}) {
    // Assigned inside the lambda because capture_stdout hands back the printed text, not the
    // lambda's result. An empty string in the returned pair therefore means the lookup printed no
    // warning.
    std::optional<Setting> value;
    const auto out = capture_stdout([&] { value = get_configuration_value(name, fallback); });
    return {value, out};
  }
};

// Builds the whole expected line, newline included, since the tests compare output exactly. A
// lookup without a default shows "None" here, so a missing "s" gives "value[ None ], entry
// missing= s".
std::string warning(const std::string& shown_default, const std::string& name) {
  return "#WARNING, could not find information in config file, uses default value[ " +
         shown_default + " ], entry missing= " + name + "\n";
}

TEST_F(ConfigurationTest, FreshNodeDefaults) {
  create_database();
  // The port is seeded as an integer and the ip as text, so the kind of the value is compared as
  // well as its content.
  EXPECT_EQ(std::make_pair(std::optional<Setting>(std::int64_t{46000}), std::string()),
            look_up("port"));
  EXPECT_EQ(std::make_pair(std::optional<Setting>("127.0.0.1"), std::string()), look_up("ip"));
}

TEST_F(ConfigurationTest, FallsThroughTextThenIntegerThenDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;  // run on a fresh node for the setting "s"
    std::optional<Setting> fallback;
    std::optional<Setting> want;
    std::string printed;
  };
  const std::string add_text = "INSERT INTO configuration_string (name, value) VALUES ('s', ";
  const std::string add_int = "INSERT INTO configuration_int (name, value) VALUES ('s', ";
  // Only the first text row is looked at: with '' and then 'b' the lookup does not go on to 'b'
  // but ends with the warning. Text "0" counts as a value while integer 0 counts as missing, so ''
  // plus 0 yields the default "d".
  const Case cases[] = {
      {"text wins over integer", {add_text + "'a')", add_int + "5)"}, {}, "a", ""},
      {"text \"0\" is present", {add_text + "'0')", add_int + "5)"}, {}, "0", ""},
      {"empty text falls through", {add_text + "'')", add_int + "5)"}, {}, std::int64_t{5}, ""},
      {"null text falls through", {add_text + "NULL)", add_int + "5)"}, {}, std::int64_t{5}, ""},
      {"first row wins", {add_text + "'a')", add_text + "'b')"}, {}, "a", ""},
      {"empty first row hides later ones",
       {add_text + "'')", add_text + "'b')"},
       {},
       {},
       warning("None", "s")},
      {"real loses its fraction", {add_int + "2.75)"}, {}, std::int64_t{2}, ""},
      {"numeric text becomes an integer", {add_int + "'12')"}, {}, std::int64_t{12}, ""},
      {"one sign and blanks around", {add_int + "' +12 ')"}, {}, std::int64_t{12}, ""},
      {"integer 0 is missing", {add_int + "0)"}, {}, {}, warning("None", "s")},
      {"missing with text default", {}, "x y", "x y", warning("x y", "s")},
      {"missing with integer default", {}, std::int64_t{7}, std::int64_t{7}, warning("7", "s")},
      {"empty text and 0 use the default",
       {add_text + "'')", add_int + "0)"},
       "d",
       "d",
       warning("d", "s")},
  };
  create_database();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database and the name "s", so both tables are cleared of it first; a
    // leftover text row would win over the next case's integer.
    update("DELETE FROM configuration_string WHERE name = 's'");
    update("DELETE FROM configuration_int WHERE name = 's'");
    for (const auto& sql : c.statements) update(sql);
    EXPECT_EQ(std::make_pair(c.want, c.printed), look_up("s", c.fallback));
  }
}

TEST_F(ConfigurationTest, IntegerTableValueThatIsNoNumberIsAnError) {
  struct Case {
    const char* value;  // SQL literal
    const char* message;
  };
  const Case cases[] = {
      {"'abc'", "invalid literal for int() with base 10: 'abc'"},
      {"'+-5'", "invalid literal for int() with base 10: '+-5'"},
      // Reals beyond the 64-bit range have no integer value.
      {"1e300", "invalid literal for int() with base 10: '1.0000000000000001e+300'"},
      {"-1e19", "invalid literal for int() with base 10: '-1e+19'"},
      {"9e999", "invalid literal for int() with base 10: 'inf'"},
  };
  create_database();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    update("DELETE FROM configuration_int WHERE name = 's'");
    // The literal is pasted in rather than bound, so its own quotes decide whether SQLite sees
    // text ('abc') or a real (1e300). 9e999 overflows a double and is stored as infinity.
    update(std::string("INSERT INTO configuration_int (name, value) VALUES ('s', ") + c.value +
           ")");
    try {
      // A default is passed to show that it does not hide a bad value: the lookup throws instead
      // of returning 1.
      get_configuration_value("s", std::int64_t{1});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

TEST_F(ConfigurationTest, WithoutDatabaseTheDefaultComesSilently) {
  // The port gives "d" and not 46000, because that number lives in a database row.
  EXPECT_EQ(std::make_pair(std::optional<Setting>("d"), std::string()), look_up("port", "d"));
  EXPECT_EQ(std::make_pair(std::optional<Setting>(), std::string()), look_up("port"));
  // Comes after the lookups to show that reading a setting does not create the database.
  EXPECT_FALSE(database_connection::database_exists());
}

TEST_F(ConfigurationTest, ExcludeListKeepsRowOrder) {
  create_database();
  // "nothing" is a seeded row, which the setter test below relies on when it counts two changed
  // rows.
  EXPECT_EQ(std::vector<std::string>{"nothing"}, configuration::get_exclude_ip_list());
  update("INSERT INTO configuration_string (name, value) VALUES ('exclude_ip_list', '^10\\.')");
  update("INSERT INTO configuration_string (name, value) VALUES ('exclude_ip_list', '^192')");
  EXPECT_EQ((std::vector<std::string>{"nothing", "^10\\.", "^192"}),
            configuration::get_exclude_ip_list());
}

TEST_F(ConfigurationTest, SetterWritesTheRowsOfItsKindOnly) {
  create_database();
  update("INSERT INTO configuration_string (name, value) VALUES ('exclude_ip_list', '^10\\.')");
  struct Case {
    const char* name;
    Setting value;
    std::int64_t changed;
  };
  const Case cases[] = {
      {"ip", std::string("123.1.2.3"), 1},
      {"port", std::int64_t{20000}, 1},
      {"exclude_ip_list", std::string("^192"), 2},
      // No row of that kind: nothing is added.
      {"port", std::string("20001"), 0},
      {"no_such_setting", std::int64_t{1}, 0},
  };
  // The cases build on each other without a reset. The value's type picks the table, so the text
  // "20001" for the port matches no row and the earlier 20000 must survive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.changed, configuration::set_configuration_value(c.name, c.value));
  }
  EXPECT_EQ(std::make_pair(std::optional<Setting>("123.1.2.3"), std::string()), look_up("ip"));
  EXPECT_EQ(std::make_pair(std::optional<Setting>(std::int64_t{20000}), std::string()),
            look_up("port"));
  // The setter overwrites each row of the name, so the seeded row and the added one both become
  // "^192".
  EXPECT_EQ((std::vector<std::string>{"^192", "^192"}), configuration::get_exclude_ip_list());
  EXPECT_EQ(std::nullopt,
            database_connection::query_one("SELECT 1 FROM configuration_string WHERE name IN "
                                           "('port', 'no_such_setting')"));
}

}  // namespace
}  // namespace korvane
