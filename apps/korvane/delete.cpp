#include "apps/korvane/delete.hpp"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "apps/korvane/outcome.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/util/console.hpp"

namespace fs = std::filesystem;

namespace korvane::cli {

namespace {

// Asks on the terminal; true for "y" or "yes" in any case.
bool confirmed(const std::string& name) {
  std::cerr << "Delete the item \"" << terminal_safe(name)
            << "\" with its data file, fingers and address files? [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cerr << '\n';
    return false;
  }
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

}  // namespace

void delete_item(const DeleteRequest& request) {
  const std::string& name = request.name;
  if (!insert_data::data_exists(name)) throw Failure("no owned item named \"" + name + "\"");
  if (!request.yes) {
    if (::isatty(STDIN_FILENO) == 0) {
      throw UsageError("delete asks for confirmation on a terminal; add --yes to delete \"" + name +
                       "\" without asking");
    }
    if (!confirmed(name)) throw Failure("\"" + name + "\" was not deleted");
  }
  // A data file that an insertion killed half-way left beside the item's own is settled first,
  // so that no previous version of the item stays behind.
  insert_data::finish_interrupted_insertions();
  // The fingers first: they are found through the item's row. (The library announces their
  // deletion with a line of its own; an item without fingers has nothing to announce.)
  const auto id = database_query::get_link_dataid_by_name(name);
  const auto fingers = database_connection::query_one(
      "SELECT count(*) FROM finger WHERE dataid = ?", {id ? Value(*id) : Value()});
  if (fingers && int_or_absent(*fingers).value_or(0) != 0) {
    static_cast<void>(database_query::delete_fingers(name));
  }
  static_cast<void>(database_query::delete_owned_data(name));

  // A row whose name could not name a file (not made by an insert) has no files to remove,
  // and its name must not lead the removal out of the node's folders.
  std::vector<fs::path> files;
  if (insert_data::is_valid_data_name(name)) {
    files = {node_files::local_data_file(name),
             node_files::database_file(node_files::translation_file(name)),
             node_files::database_file(node_files::substitution_file(name))};
  }
  std::string failures;
  for (const fs::path& file : files) {
    std::error_code error;
    fs::remove(file, error);
    if (error) {
      failures += (failures.empty() ? "" : "; ") + file.string() + ": " + error.message();
    }
  }
  if (!failures.empty()) {
    throw Failure("\"" + name +
                  "\" was deleted from the database, but these files stay: " + failures);
  }
  say("Deleted", name);
}

}  // namespace korvane::cli
