/*
 * Turns the rows of the two configuration tables into checked values. read_raw fetches a row,
 * as_int makes a number of it, and int_setting holds that number against a range.
 * read_link_settings replaces a missing or bad value with a default and logs each reason once per
 * process, while read_own_address throws an Error that names the command to run. The tables are
 * queried again at each call, so a changed row takes effect at the next one.
 */
#include "korvane/node/internal/settings.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "korvane/net/validate.hpp"
#include "korvane/node/setting_rules.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/logging.hpp"

namespace korvane::node::internal {

namespace {

// A setting as the configuration tables hold it, read without the warning line that the general
// lookup prints for a missing one: a later feature's setting is missing on most nodes.
using Raw = std::variant<std::monostate, std::int64_t, std::string>;

// The text table is asked first and wins when both hold the name. An empty text there counts as no
// row, so the integer table still gets its turn. A value that is neither text nor integer ends as
// monostate, which callers treat as missing.
Raw read_raw(const std::string& name) {
  const Rows text = database_connection::query_all(
      "SELECT value FROM configuration_string WHERE name = ? LIMIT 1", {Value(name)});
  if (!text.empty() && text[0].at(0).is_text() && !text[0].at(0).as_text().empty()) {
    return text[0].at(0).as_text();
  }
  const Rows number = database_connection::query_all(
      "SELECT value FROM configuration_int WHERE name = ? LIMIT 1", {Value(name)});
  if (!number.empty()) {
    const Value& v = number[0].at(0);
    // A stored 0 is a value, out of every range, not a missing setting.
    if (v.is_int()) return v.as_int();
    if (v.is_text() && !v.as_text().empty()) return v.as_text();
  }
  return std::monostate{};
}

std::optional<std::int64_t> as_int(const Raw& raw) {
  if (const auto* n = std::get_if<std::int64_t>(&raw)) return *n;
  if (const auto* t = std::get_if<std::string>(&raw)) {
    // At most 18 digits keep the loop below from overflowing: the largest result,
    // 999999999999999999, is under the 64-bit limit of about 9.2e18. The digit test refuses signs
    // and spaces, so text cannot give a negative number, though a stored integer can.
    if (t->empty() || t->size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : *t) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  }
  return std::nullopt;
}

// Logs one fallback line per (setting, value) pair the first time it is met.
void note_fallback(const std::string& name, const std::string& why, const std::string& fallback) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    const std::lock_guard lock(mutex);
    // The key is the name plus the reason, not the stored value: going from one out-of-range
    // number to another logs nothing more. The lock ends with this block, so the log line is
    // written outside it.
    if (!said.insert(name + '\0' + why).second) return;
  }
  logging::write(logging::Level::kWarning, "Settings: " + name + " " + why + "; using " + fallback);
}

// A value out of range is replaced by the fallback, not moved to the nearer bound:
// scheduler_wait_msec stored as 5 gives 1000, not 10. quiet_when_missing silences the missing case
// alone; a bad value is still noted.
std::int64_t int_setting(const std::string& name, std::int64_t fallback, std::int64_t low,
                         std::int64_t high, bool quiet_when_missing = false) {
  const Raw raw = read_raw(name);
  if (std::holds_alternative<std::monostate>(raw)) {
    if (!quiet_when_missing) note_fallback(name, "is missing", std::to_string(fallback));
    return fallback;
  }
  const auto value = as_int(raw);
  if (!value || *value < low || *value > high) {
    note_fallback(
        name, "is not a whole number from " + std::to_string(low) + " to " + std::to_string(high),
        std::to_string(fallback));
    return fallback;
  }
  return *value;
}

// The setting with the range and built-in default that `korvane -p` checks it against.
std::int64_t int_setting(std::string_view name) {
  const IntegerRule* rule = integer_rule(name);
  // A name passed here needs a row in kIntegerRules, so a new integer field in read_link_settings
  // needs its rule first.
  if (rule == nullptr) throw Error("no range is known for the setting " + std::string(name));
  return int_setting(std::string(name), rule->fallback, rule->minimum, rule->maximum,
                     rule->optional);
}

}  // namespace

LinkSettings read_link_settings() {
  LinkSettings s;
  s.scheduler_wait = std::chrono::milliseconds(int_setting("scheduler_wait_msec"));
  s.timeout = std::chrono::seconds(int_setting("listen_timeout_seconds"));
  s.max_exchanges = int_setting("max_simultaneous_connections");
  s.read_bytes = static_cast<std::size_t>(int_setting("listen_read_bytes"));
  s.send_chunk_bytes = static_cast<std::size_t>(int_setting("server_send_package_size"));
  s.hello_retry = std::chrono::seconds(int_setting("hello_retry_seconds"));
  s.drop_after_failures = int_setting("finger_drop_after_failures");
  s.audit_period = std::chrono::seconds(int_setting("audit_period_seconds"));
  s.shared_keep_days = int_setting("shared_keep_days");
  s.swap_credit_mb = int_setting("swap_credit_mb");
  s.holder_grace = std::chrono::minutes(int_setting("holder_grace_minutes"));
  s.peer_forget_days = int_setting("peer_forget_days");
  s.max_unreached_peers = int_setting("max_unreached_peers");
  const Raw nick = read_raw("unsecure_nick_name");
  // Points into nick, so nick must outlive it. Null means no text was found and picks the "is
  // missing" wording below.
  const auto* text = std::get_if<std::string>(&nick);
  if (text && net::valid_nick_name(*text)) {
    s.nick_name = *text;
  } else {
    note_fallback("unsecure_nick_name",
                  text ? "is not a nick name (at most 64 bytes of UTF-8 without control characters)"
                       : "is missing",
                  "Alice");
  }
  return s;
}

OwnAddress read_own_address() {
  const Raw ip = read_raw("ip");
  const auto* ip_text = std::get_if<std::string>(&ip);
  if (!ip_text || !net::valid_address_text(*ip_text)) {
    throw Error("the ip setting is not an IP address or host name; set it with -p ip ADDRESS");
  }
  // A missing port and one that is not a number both come back as nullopt, so one test covers
  // them.
  const auto port = as_int(read_raw("port"));
  if (!port || *port < 1 || *port > 65535) {
    throw Error("the port setting is not a port from 1 to 65535; set it with -p port PORT");
  }
  return {*ip_text, std::to_string(*port)};
}

// Keeps the last 20 characters. The size test also stops the subtraction from wrapping around on a
// shorter text.
std::string short_key(const std::string& key_text) {
  return key_text.size() <= 20 ? key_text : key_text.substr(key_text.size() - 20);
}

}  // namespace korvane::node::internal
