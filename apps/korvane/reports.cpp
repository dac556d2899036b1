/*
 * Builds the status, fingers and public key reports from the database, as text or as one JSON
 * document, and sets an item's wanted fingers. The JSON helpers each return finished JSON text,
 * which the callers nest into larger objects and hand to print_json in one piece. Text status is
 * left to the library's own reports, while the finger list is formatted here in both forms.
 * Commands that name an item first resolve the name to its id, and all further queries use that
 * id.
 */
#include "apps/korvane/reports.hpp"

#include <filesystem>
#include <iostream>

#include "apps/korvane/json.hpp"
#include "apps/korvane/outcome.hpp"
#include "apps/korvane/serve.hpp"
#include "korvane/store/audit_schedule.hpp"
#include "korvane/store/data_usage.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/util/console.hpp"

namespace korvane::cli {

namespace {

namespace db = database_connection;

// Runs a query for a single number; no row, or a value that is not an integer, gives 0, so the
// JSON always has a number there.
std::int64_t count(const char* sql) {
  const auto counted = db::query_one(sql);
  return counted ? int_or_absent(*counted).value_or(0) : 0;
}

// Declared ahead of its definition because owned_json, which comes first, calls it.
std::string reason_json(std::int64_t id, std::int64_t fingers, std::optional<std::int64_t> wanted);

// {"time", "result"} of an audit record, or null before the first audit.
std::string audit_json(const std::optional<database_query::FingerAudit>& audit) {
  // A record that lacks either its time or its outcome is treated like no audit at all. The result
  // is the bare JSON word null, not a quoted string.
  if (!audit || !audit->last_unixtime || !audit->outcome) return "null";
  return JsonList('{')
      .add("time", json_string(database_query::utc_time_text(*audit->last_unixtime)))
      .add("result", json_string(database_query::outcome_text(*audit->outcome)))
      .text();
}

// "<time> UTC: <result>", or "none yet".
std::string audit_text(const std::optional<database_query::FingerAudit>& audit) {
  // Uses the same condition as audit_json, so both forms agree on when an item or finger counts as
  // audited.
  if (!audit || !audit->last_unixtime || !audit->outcome) return "none yet";
  return database_query::utc_time_text(*audit->last_unixtime) +
         " UTC: " + database_query::outcome_text(*audit->outcome);
}

// The user's own items, or with `registry` the published address translation files.
std::string owned_json(bool registry) {
  // One table holds both kinds of item, told apart by pubkey: a null one marks the registry files.
  // The two calls in print_status therefore split the table without overlap.
  JsonList items('[');
  for (const Row& row :
       db::query_all(std::string("SELECT id, name, originalfilename, data_version FROM data_owned "
                                 "WHERE pubkey IS ") +
                     (registry ? "NULL" : "NOT NULL"))) {
    const std::int64_t id = row.at(0).as_int();
    // Measured here: the library's measure prints its warning about a missing file on standard
    // output, inside the document. A file that cannot be measured has the size null.
    std::error_code error;
    // The overload that takes an error_code reports a failure through it instead of throwing, so
    // one unreadable file does not cost the whole document.
    const auto measured = std::filesystem::file_size(
        node_files::local_data_file_in_working_directory(to_piece(row.at(1))), error);
    // Added as JSON text as it stands, without json_string, so that the size appears as a number
    // or as null and never in quotes.
    const std::string size = error ? "null" : std::to_string(measured);
    const auto wanted = database_query::get_wanted_fingers(id);
    // Read once and used both for the "fingers" field and for the reason, so the two cannot
    // disagree within one item.
    const std::int64_t fingers = database_query::get_number_of_fingers(id);
    const database_query::ItemAudits audits = database_query::get_item_audit_summary(id);
    items.add(JsonList('{')
                  .add("name", json_value(row.at(1)))
                  .add("version", json_value(row.at(3)))
                  .add("original_name", json_value(row.at(2)))
                  .add("size", size)
                  .add("fingers", fingers)
                  .add("wanted_fingers", wanted ? std::to_string(*wanted) : "null")
                  .add("current_fingers", audits.current_fingers)
                  .add("last_audit", audit_json(audits.last))
                  .add("reason", reason_json(id, fingers, wanted))
                  .text());
  }
  return items.text();
}

// Why the item is short of copies, or null.
std::string reason_json(std::int64_t id, std::int64_t fingers, std::optional<std::int64_t> wanted) {
  // The library returns no text when it has no shortfall to explain, and that becomes null.
  const auto why = database_query::get_shortfall_text(id, fingers, wanted);
  return why ? json_string(*why) : "null";
}

// Sorts nodes by comparing tries with fails: 5 tries and 3 fails is good, 4 and 4 is new_or_bad, 0
// tries is never_connected. Only the good ones are listed one by one; the other two groups are
// just counted.
std::string nodes_json() {
  JsonList good('[');
  for (const Row& row :
       db::query_all("SELECT ip, port, connection_tries, connection_fails FROM node "
                     "WHERE connection_tries > connection_fails AND connection_tries > 0")) {
    good.add(JsonList('{')
                 .add("ip", json_value(row.at(0)))
                 .add("port", json_port(row.at(1)))
                 .add("tries", json_value(row.at(2)))
                 .add("fails", json_value(row.at(3)))
                 .text());
  }
  return JsonList('{')
      .add("good", good.text())
      .add("new_or_bad", count("SELECT COUNT(*) FROM node WHERE connection_tries = "
                               "connection_fails AND connection_tries > 0"))
      .add("never_connected", count("SELECT COUNT(*) FROM node WHERE connection_tries = 0"))
      .text();
}

// The whole part of 100 * (tries - fails) / tries followed by "%", or "---" when never tried.
std::string percent_text(const Value& tries, const Value& fails) {
  // The test for a positive number of tries also keeps the division from dividing by zero.
  // Multiplying first matters in integer arithmetic: 3 tries and 1 fail give 200 / 3, shown as
  // "66%", whereas dividing first would give 0.
  const auto t = int_or_absent(tries);
  const auto f = int_or_absent(fails);
  if (!t || *t <= 0 || !f) return "---";
  return std::to_string((*t - *f) * 100 / *t) + "%";
}

}  // namespace

// Flushes at once, so the whole document has left the stream's buffer when the call returns.
void print_json(const std::string& document) { std::cout << document << '\n' << std::flush; }

// The text form leaves both querying and printing to three library calls; the JSON form gathers
// its figures here and prints only once the document is complete, so an exception on the way
// leaves no partial output.
void print_status(bool json) {
  if (!json) {
    database_query::flush_owned_data_apart();
    database_query::flush_shared_data();
    database_query::flush_known_nodes();
    return;
  }
  const std::string shared = JsonList('{')
                                 .add("count", count("SELECT COUNT(*) FROM data_shared"))
                                 .add("size", database_query::get_shared_files_size())
                                 .text();
  print_json(JsonList('{')
                 .add("owned", owned_json(false))
                 .add("registry", owned_json(true))
                 .add("shared", shared)
                 .add("nodes", nodes_json())
                 .text());
}

// Both forms share one query and the same lookups for audits and shortfall; they differ only in
// layout. The JSON branch returns early, so no text line can follow its document.
void print_fingers(const std::string& name, bool json) {
  // Settled before anything is printed: an unknown item is one line on standard error.
  const auto id = database_query::get_link_dataid_by_name(name);
  if (!id) throw Failure("no owned item named \"" + name + "\"");
  // The left join keeps fingers whose node row is gone, with key, address and port null; an inner
  // join would silently drop them from the list.
  const Rows rows = db::query_all(
      "SELECT f.id, f.nodeid, f.data_version, f.connection_tries, f.connection_fails, "
      "f.last_connection_unixtime, n.pubkey, n.ip, n.port FROM finger f "
      "LEFT JOIN node n ON n.id = f.nodeid WHERE f.dataid = ? ORDER BY f.id",
      {*id});
  if (json) {
    JsonList fingers('[');
    for (const Row& row : rows) {
      // The names stand in the order of the query's first eight columns and must be changed
      // together with it. The port, column 8, is added apart because it goes through json_port.
      fingers.add(json_row({"id", "node_id", "version", "tries", "fails", "last_connection",
                            "holder_key", "ip"},
                           row)
                      .add("port", json_port(row.at(8)))
                      .add("last_audit", audit_json(database_query::get_finger_audit(
                                             row.at(0).is_int() ? row.at(0).as_int() : 0)))
                      .text());
    }
    // Feeds the reason only; the wanted number itself is not part of this document.
    const auto wanted = database_query::get_wanted_fingers(*id);
    print_json(
        JsonList('{')
            .add("name", json_string(name))
            .add("fingers", fingers.text())
            .add("reason", reason_json(*id, database_query::get_number_of_fingers(*id), wanted))
            .text());
    return;
  }
  say("name id  holder  address  version   tries/fails [%]   <last successful finger connection>"
      "   <last audit>");
  for (const Row& row : rows) {
    const auto key = text_or_absent(row.at(6));
    // Without a key the finger's own node id is shown instead, such as "(no such node 7)", so that
    // the copy can still be traced.
    const std::string holder = key ? key_tail(*key) : "(no such node " + to_piece(row.at(1)) + ")";
    // An IPv6 address in brackets, so that its port stays readable.
    const std::string ip = to_piece(row.at(7));
    // Decided by the null address alone: such a line says just "unknown" and leaves out the port.
    const std::string address =
        row.at(7).is_null()
            ? "unknown"
            : (ip.find(':') == std::string::npos ? ip : "[" + ip + "]") + ":" + to_piece(row.at(8));
    // A finger id that is not an integer is looked up as 0 for the audit, as in the JSON branch.
    say(name, ":", to_piece(row.at(0)), holder, address, to_piece(row.at(2)),
        to_piece(row.at(3)) + "/" + to_piece(row.at(4)), percent_text(row.at(3), row.at(4)),
        to_piece(row.at(5)),
        "last audit: " + audit_text(database_query::get_finger_audit(
                             row.at(0).is_int() ? row.at(0).as_int() : 0)));
  }
  // Asks with the same three inputs as reason_json, so text and JSON give the same explanation.
  // The line is left out when there is no shortfall.
  const auto why = database_query::get_shortfall_text(
      *id, database_query::get_number_of_fingers(*id), database_query::get_wanted_fingers(*id));
  if (why) say("why short:", *why);
}

// The name is resolved before the write, so an unknown item changes nothing, and the confirmation
// is printed only after set_wanted_fingers has returned.
void want_fingers(const std::string& name, std::int64_t number) {
  const auto id = database_query::get_link_dataid_by_name(name);
  if (!id) throw Failure("no owned item named \"" + name + "\"");
  database_query::set_wanted_fingers(*id, number);
  say(name, "wants", std::to_string(number), "fingers");
}

// The key text is fetched and checked before say runs, so a node without a usable key throws
// Failure and prints nothing here.
void print_public_key(const Node& node) { say(node.public_key_text()); }

}  // namespace korvane::cli
