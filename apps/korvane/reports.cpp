#include "apps/korvane/reports.hpp"

#include "apps/korvane/outcome.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/util/console.hpp"

namespace korvane::cli {

void print_status() {
  database_query::flush_owned_data();
  database_query::flush_shared_data();
  database_query::flush_known_nodes();
}

void print_fingers(const std::string& name) {
  database_query::flush_fingers(name);
  if (!insert_data::data_exists(name)) throw Failure("no owned item named \"" + name + "\"");
}

void print_public_key(const Node& node) { say(node.public_key_text()); }

}  // namespace korvane::cli
