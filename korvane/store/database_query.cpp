/*
 * Reads and changes the rows of the node database for key pairs, peer nodes, owned and shared
 * data, fingers and addresses, chooses an item to offer in a swap, and prints status reports. Most
 * functions are one statement run through database_connection, which opens and drops a connection
 * per call, so nothing is cached between calls and a sequence of calls is not one transaction.
 * Where several statements belong together, a function holds its own Connection and must commit
 * its writes itself, because a dropped connection rolls them back. File sizes come from the data
 * folder on disk rather than from the tables. Lookups report a missing row as an absent value,
 * zero or false, depending on the function.
 */
#include "korvane/store/database_query.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <system_error>

#include "korvane/store/configuration.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/swap/accept_swicharoo.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/helpers.hpp"

namespace korvane::database_query {

// ---- Node key rows ----

std::pair<std::optional<std::string>, std::optional<std::string>> get_rsa_hex_keys() {
  // The first half of the result is the private key and the second the public key, in the order of
  // the selected columns. Several functions below use only the second half to recognise this
  // node's own key.
  Connection connection = database_connection::connect();
  const Rows rows = connection.execute("SELECT privkey, pubkey FROM rsa ORDER BY id DESC");
  if (rows.size() > 1) {
    say("Warning! You have multiple RSA keypairs in your datbase! Returning newest one...");
  }
  // Without a key pair both halves are absent; a comparison of the absent public key with some
  // peer's key is then simply false.
  if (rows.empty()) return {std::nullopt, std::nullopt};
  return {text_or_absent(rows[0].at(0)), text_or_absent(rows[0].at(1))};
}

// Adds a row instead of replacing the old pair. Since get_rsa_hex_keys takes the row with the
// highest id, a new row with a higher id takes over while older pairs stay in the table.
void set_rsa_hex_keys(std::string_view private_key_text, std::string_view public_key_text) {
  Connection connection = database_connection::connect();
  say("Pubkey=", public_key_text);
  connection.execute("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)",
                     {private_key_text, public_key_text});
  // The INSERT opened a transaction by itself; without this commit the new pair would be rolled
  // back when the connection goes out of scope.
  connection.commit();
}

// ---- Peer node registry ----

namespace {

// Keeps a null column apart from an empty string, so that comparisons against a stored address do
// not take a missing one for a match.
std::optional<std::string> node_column_text(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return to_piece(value);
}

std::optional<std::string> own_address_setting() {
  return configuration::get_configuration_text("ip");
}
std::optional<std::string> own_port_setting() {
  return configuration::get_configuration_text("port");
}

// Folds an unknown key and a null id into 0, which callers use as "no such node". There is no
// ORDER BY, so if a key had several rows, which one is returned would be up to the engine.
std::int64_t first_node_id(std::string_view pubkey) {
  const auto id =
      database_connection::query_one("SELECT id FROM node WHERE pubkey = ?", {Value(pubkey)});
  return id ? int_or_absent(*id).value_or(0) : 0;
}

}  // namespace

// The patterns are compiled anew on each call and tried in list order until one matches. The match
// is unanchored and a dot stands for one arbitrary character, so the pattern "1.2" also hits an
// address that contains "192"; a pattern for a whole address needs its own anchors and escapes.
bool ip_on_exclude_list(std::string_view address) {
  RE2::Options options;
  // RE2 logs a bad pattern by default; that is turned off because the failure is reported by the
  // exception below.
  options.set_log_errors(false);
  for (const std::string& pattern : configuration::get_exclude_ip_list()) {
    const RE2 expression(pattern, options);
    if (!expression.ok()) {
      // A bad pattern raises an error instead of being skipped. insert_node and add_address make
      // this check before they write, so in that case they add no row. A pattern placed after a
      // matching one is not reached and raises nothing.
      throw Error("invalid exclude_ip_list pattern '" + pattern + "': " + expression.error());
    }
    if (RE2::PartialMatch(address, expression)) return true;
  }
  return false;
}

// Both settings must be present and both must match as text. With either one missing the answer is
// false, so no peer is taken for this node.
bool is_my_ip_port(std::string_view address, const Port& port) {
  const auto my_address = own_address_setting();
  const auto my_port = own_port_setting();
  return my_address && my_port && *my_address == address && *my_port == port.text();
}

// Draws one node at random, leaving out this node's own address and, if given, one key. A row is
// dropped as our own only when address and port both match, so another node behind the same
// address but on a different port can still be drawn. A missing own setting switches that test
// off.
std::optional<std::int64_t> get_random_node_id(bool validated_only,
                                               std::optional<std::string_view> exclude_key) {
  const auto my_address = own_address_setting();
  const auto my_port = own_port_setting();
  // The parameters are numbered because the address and port are each used twice. "DUMMY" takes
  // the place of an absent key since comparing with NULL yields NULL, which would reject every
  // row. The last test works on the text that update_node_quality stores: text never equals the
  // number 0 in SQLite, while a null time fails the test.
  const auto id = database_connection::query_one(
      "SELECT id FROM node"
      " WHERE (?1 IS NULL OR ?2 IS NULL OR ip != ?1 OR port != ?2)"
      " AND pubkey != ?3 AND (?4 = 0 OR last_connection_unixtime != 0)"
      " ORDER BY RANDOM() LIMIT 1",
      {Value(my_address), Value(my_port), Value(exclude_key.value_or("DUMMY")),
       Value(validated_only ? 1 : 0)});
  if (!id) return std::nullopt;
  return int_or_absent(*id);
}

// Absent means there is no such row. A row that exists may still have single fields absent where
// its columns are null, so callers have to check each field.
std::optional<NodeData> get_node_data(std::int64_t node_id) {
  const Rows rows = database_connection::query_all("SELECT ip, port, pubkey FROM node WHERE id = ?",
                                                   {Value(node_id)});
  if (rows.empty()) return std::nullopt;
  return NodeData{node_column_text(rows[0].at(0)), node_column_text(rows[0].at(1)),
                  node_column_text(rows[0].at(2))};
}

// Selects a constant and stops at the first hit, because only the presence of a row matters.
bool node_exists(std::string_view pubkey) {
  return !database_connection::query_all("SELECT 1 FROM node WHERE pubkey = ? LIMIT 1",
                                         {Value(pubkey)})
              .empty();
}

// Returns 0 for an unknown key, as does get_nodeid_from_rsapubkey, which runs the same lookup.
std::int64_t get_nodeid(std::string_view pubkey) { return first_node_id(pubkey); }

std::int64_t get_nodeid_from_rsapubkey(std::string_view pubkey) { return first_node_id(pubkey); }

// Adds a peer only when its key is new, is not our own, and its address is neither excluded nor
// ours. A refused node is dropped silently, so callers can't tell from the call whether a row was
// added.
void insert_node(std::string_view address, const Port& port, std::string_view pubkey,
                 std::string_view remark) {
  // The key alone identifies a node: a known key with a new address changes nothing here, and
  // update_node_address is the function that moves a node.
  if (node_exists(pubkey)) return;
  // While this node has no key pair the left side is absent and never equals the given key, so the
  // check lets the peer through.
  if (get_rsa_hex_keys().second == pubkey) return;
  if (ip_on_exclude_list(address) || is_my_ip_port(address, port)) return;
  // Only the last 20 characters of the key are printed. A key of 50 characters is cut at offset
  // 30; one of 20 or fewer gives offset 0 and is printed whole, which also keeps the subtraction
  // from wrapping.
  const std::string_view key_tail = pubkey.substr(pubkey.size() > 20 ? pubkey.size() - 20 : 0);
  say("Got new node, insert it: INSERT new node: ", address, port.text(), key_tail);
  database_connection::insert("INSERT INTO node (ip, port, pubkey, rem) VALUES (?, ?, ?, ?)",
                              {Value(address), Value(port.text()), Value(pubkey), Value(remark)});
}

// Replaces the address and port together. An unknown id matches no row and is not reported.
void update_node_address(std::int64_t node_id, std::string_view address, const Port& port) {
  database_connection::update("UPDATE node SET ip = ?, port = ? WHERE id = ?",
                              {Value(address), Value(port.text()), Value(node_id)});
}

// Writes our_ip and our_port, the pair that is_nodes_our_address_correct compares later. The
// node's own ip and port columns stay as they are.
void update_our_address_for_node(std::int64_t node_id, std::string_view address, const Port& port) {
  Connection connection = database_connection::connect();
  say("nodeid, ourip ourport", node_id, address, port.text());
  connection.execute("UPDATE node SET our_ip = ?, our_port = ? WHERE id = ?",
                     {Value(address), Value(port.text()), Value(node_id)});
  connection.commit();
}

// An unknown node counts as not correct, and so does a null column, because an absent value never
// equals the given text. Until update_our_address_for_node has filled the pair, a row with null
// columns therefore answers false.
bool is_nodes_our_address_correct(std::int64_t node_id, std::string_view address,
                                  const Port& port) {
  const Rows rows = database_connection::query_all("SELECT our_ip, our_port FROM node WHERE id = ?",
                                                   {Value(node_id)});
  if (rows.empty()) return false;
  return node_column_text(rows[0].at(0)) == address &&
         node_column_text(rows[0].at(1)) == port.text();
}

// Both branches count the try, but only a failure raises connection_fails, so tries minus fails is
// the number of successes that flush_known_nodes reports. The time changes on success only, and
// DateTime('now') stores it as UTC date and time text, not as a number of seconds.
void update_node_quality(std::int64_t node_id, bool success) {
  if (success) {
    database_connection::update(
        "UPDATE node SET connection_tries = connection_tries + 1,"
        " last_connection_unixtime = DateTime('now') WHERE id = ?",
        {Value(node_id)});
  } else {
    database_connection::update(
        "UPDATE node SET connection_tries = connection_tries + 1,"
        " connection_fails = connection_fails + 1 WHERE id = ?",
        {Value(node_id)});
  }
}

// ---- Owned and shared data records ----

namespace {

// Which files of the data folder an accounting walk counts.
enum class DataKind { kOwned, kShared };

// The trailing slash matters: list_folder appends names directly to the top folder's path and puts
// a slash in between only for deeper folders. The path is relative to the working directory.
constexpr std::string_view kDataFolder = "./data/";
// A top-level name with this prefix makes everything at and below it owned data (the path then
// begins with "./data/local").
constexpr std::string_view kOwnedTopPrefix = "local";

void warn_missing_file(std::string_view path) {
  say("#Warning: database contains missing file:", path);
}

// ENOTDIR counts as gone too, since it means that a parent in the path is no longer a folder.
// Other errors, such as denied access, are thrown by the callers instead of being counted as a
// missing file.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

struct DirCloser {
  // closedir also closes the descriptor that fdopendir took over, so the descriptor must not be
  // closed a second time.
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// One folder of the walk, with its path text and whether it is the top of the data folder.
struct PendingFolder {
  std::string path;
  // Governs three things in list_folder: whether the folder itself may be a symbolic link, whether
  // the name prefix is tested, and whether a slash is added before a child's name.
  bool top;
};

// Adds the size of the file `name` in the open folder `dir_fd` to `total`; warns when the file
// is gone. The size comes from lstat, so a link that replaced the file is not counted.
void count_file(int dir_fd, const std::string& folder, const char* name, std::int64_t& total) {
  struct stat st {};
  // The name is resolved relative to the open folder, so the file measured is in the folder being
  // listed even if its path has been renamed meanwhile.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved at once, because building the path text below may change errno.
    const int error = errno;
    const std::string path = folder + (folder.ends_with('/') ? "" : "/") + name;
    if (!vanished(error)) {
      throw std::filesystem::filesystem_error("cannot measure file", path,
                                              std::error_code(error, std::generic_category()));
    }
    warn_missing_file(path);
    return;
  }
  // Adds the length of the file, not the disk blocks it takes up.
  if (!S_ISLNK(st.st_mode)) total += static_cast<std::int64_t>(st.st_size);
}

// Lists one folder: counts its files of kind `kind` in listing order and returns its
// subfolders (those that are walked for this kind) in listing order. Symbolic links are
// skipped, never entered.
std::vector<PendingFolder> list_folder(const PendingFolder& folder, DataKind kind,
                                       std::int64_t& total) {
  std::vector<PendingFolder> subfolders;
  // The data folder itself may be a symbolic link. Below it O_NOFOLLOW makes the open fail if a
  // folder was replaced by a link after its parent was listed, so the walk does not leave the tree
  // that way.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.top ? 0 : O_NOFOLLOW);
  const int fd = ::open(folder.path.c_str(), flags);
  if (fd < 0) return subfolders;  // missing or unreadable: counts nothing
  // On success the DIR owns the descriptor and fd stays usable until dir is destroyed. On failure
  // ownership has not passed, which is why the branch below closes fd by hand.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return subfolders;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    // This is a view into the entry, which the next readdir may overwrite; that is why the path
    // pushed below is built as a new string.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Owned walks keep only the prefixed names and shared walks only the others. The test applies
    // to the top level alone: "local" and "localcopy" at the top are owned, while a file
    // "local.txt" inside a folder "7" is still shared.
    if (folder.top && (name.starts_with(kOwnedTopPrefix) != (kind == DataKind::kOwned))) continue;
    unsigned char type = entry->d_type;
    // Some file systems don't report the entry type, so it is asked for separately. If that fails
    // too, the type stays unknown and the entry goes to count_file, which warns or throws.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Whatever is neither a folder nor a link is handled as a file from here on.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      // From the top this gives "./data/" + "local" = "./data/local"; one level down it gives
      // "./data/local" + "/" + "a".
      subfolders.push_back(
          {folder.path + (folder.top ? "" : "/") + std::string(name), /*top=*/false});
    } else {
      count_file(fd, folder.path, entry->d_name, total);
    }
  }
  return subfolders;
}

// Total size of the files of one kind below "./data/", walked top-down: the files of a folder,
// then each subfolder with everything below it.
std::int64_t data_files_size(DataKind kind) {
  std::int64_t total = 0;
  // A stack of pending folders takes the place of recursion, so deep nesting does not use up the
  // call stack and at most one folder is open at a time.
  std::vector<PendingFolder> stack{{std::string(kDataFolder), /*top=*/true}};
  while (!stack.empty()) {
    const PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    std::vector<PendingFolder> subfolders = list_folder(folder, kind, total);
    // Pushed in reverse because the stack hands out its last element first: for subfolders a, b
    // the stack receives b, a, and a is walked with everything below it before b.
    std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(stack));
  }
  return total;
}

// The first result row of a statement on a fresh connection, or absent.
std::optional<Row> first_row(std::string_view sql, const Params& params) {
  // The connection is declared first so that it outlives the temporary Statement. Callers use this
  // instead of query_one when they need several columns, for which query_one would return absent.
  Connection connection = database_connection::connect();
  return Statement(connection, sql).first_row(params);
}

// A column value as text (numbers in decimal); null reads as absent.
std::optional<std::string> optional_text(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return to_piece(value);
}

// An integer column value; absent for null and for anything that is not a number.
std::optional<std::int64_t> optional_int(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  return int_or_absent(*value);
}

// Decimal text as a number: optional blanks around an optional sign and digits.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // The cast is needed because isspace is undefined for negative char values, which bytes above
  // 127 can be.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // from_chars accepts a leading minus but no plus, so the plus is removed by hand; " +12 "
  // becomes 12.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be used up: "12x" stops at the x and is refused. A number too large for 64
  // bits is reported through the error code and is refused as well.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

// Measures the files on disk below the top-level names that do not start with "local". The
// data_shared table is not consulted, so files without a row count too.
std::int64_t get_shared_files_size() { return data_files_size(DataKind::kShared); }

std::int64_t get_owned_files_size() { return data_files_size(DataKind::kOwned); }

// Measures one item's encrypted file, found through its name. An unknown id or a null name gives 0
// silently; a missing file gives 0 after a warning; other errors throw. A result of 0 therefore
// does not prove that the file is empty.
std::int64_t get_owned_file_size(std::int64_t data_id) {
  const auto name = get_link_data_by_dataid(data_id).first;
  if (!name) return 0;
  const std::string path = "data/local/" + *name + ".aes";
  struct stat st {};
  // stat follows a symbolic link and measures its target, unlike count_file, which leaves links
  // out of the total.
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (!vanished(error)) {
      throw std::filesystem::filesystem_error("cannot measure file", path,
                                              std::error_code(error, std::generic_category()));
    }
    warn_missing_file(path);
    return 0;
  }
  return static_cast<std::int64_t>(st.st_size);
}

// Absent only when no row has this name. The fields of a row that exists are optional one by one,
// so a null key or iv is still visible to the caller.
std::optional<OwnedDataLink> get_link_data_by_name(std::string_view name) {
  const auto row =
      first_row("SELECT name, originalfilename, key, iv FROM data_owned WHERE name = ?", {name});
  if (!row) return std::nullopt;
  return OwnedDataLink{optional_text(row->at(0)), optional_text(row->at(1)),
                       optional_text(row->at(2)), optional_text(row->at(3))};
}

// Also serves as the existence test for owned items in delete_owned_data, delete_fingers and
// flush_fingers.
std::optional<std::int64_t> get_link_dataid_by_name(std::string_view name) {
  return optional_int(
      database_connection::query_one("SELECT id FROM data_owned WHERE name = ?", {name}));
}

// An unknown id and a row with two null columns both give a pair of absent values, so the result
// can't be used to tell them apart.
std::pair<std::optional<std::string>, std::optional<std::string>> get_link_data_by_dataid(
    std::int64_t data_id) {
  const auto row =
      first_row("SELECT name, originalfilename FROM data_owned WHERE id = ?", {data_id});
  if (!row) return {std::nullopt, std::nullopt};
  return {optional_text(row->at(0)), optional_text(row->at(1))};
}

// Items with a null or empty key are never drawn; absent means that no item has a key.
std::optional<std::int64_t> get_random_local_data_id() {
  return optional_int(database_connection::query_one(
      "SELECT id FROM data_owned WHERE key IS NOT NULL AND key != '' ORDER BY RANDOM() LIMIT 1"));
}

// The join drops items without fingers, so only an item with at least one finger can come up. If
// one item has 3 finger rows and another has 1, the first is drawn three times out of four on
// average.
std::optional<std::int64_t> get_random_not_shared_data() {
  // One joined row per finger, so items are drawn in proportion to their finger rows.
  return optional_int(database_connection::query_one(
      "SELECT data_owned.id FROM data_owned JOIN finger ON finger.dataid = data_owned.id "
      "WHERE data_owned.key IS NOT NULL AND data_owned.key != '' ORDER BY RANDOM() LIMIT 1"));
}

// Absent covers both an unknown item and a null wish; the swap choice skips an item whose wish is
// null.
std::optional<std::int64_t> get_wanted_fingers(std::int64_t data_id) {
  return optional_int(database_connection::query_one(
      "SELECT wanted_fingers FROM data_owned WHERE id = ?", {data_id}));
}

// An unknown id updates nothing and raises no error; the same holds for set_owned_data_version and
// set_shared_data_version.
void set_wanted_fingers(std::int64_t data_id, std::int64_t number) {
  database_connection::update("UPDATE data_owned SET wanted_fingers = ? WHERE id = ?",
                              {number, data_id});
}

std::optional<std::int64_t> get_owned_data_version(std::int64_t data_id) {
  return optional_int(database_connection::query_one(
      "SELECT data_version FROM data_owned WHERE id = ?", {data_id}));
}

void set_owned_data_version(std::int64_t data_id, std::int64_t version) {
  database_connection::update("UPDATE data_owned SET data_version = ? WHERE id = ?",
                              {version, data_id});
}

// Accepts the type stored either as an integer or as decimal text, so the text " 2 " is read as 2.
// Each way of failing prints its own message and returns absent.
std::optional<std::int64_t> get_translation_file_type(std::int64_t data_id) {
  const auto value = database_connection::query_one(
      "SELECT address_translation_file FROM data_owned WHERE id = ?", {data_id});
  // query_one already reports a missing row and a null column alike as absent; empty text is put
  // in the same group, so all three give the first message.
  if (!value || (value->is_text() && value->as_text().empty())) {
    say("#ERROR trying to get get_translation_file_type for inexisting (owned) data id: " +
        std::to_string(data_id));
    return std::nullopt;
  }
  std::optional<std::int64_t> kind =
      value->is_int() ? std::optional(value->as_int()) : parse_decimal(to_piece(*value));
  if (!kind) {
    say("#ERROR get_translation_file_type found no number for (owned) data id: " +
        std::to_string(data_id));
  }
  return kind;
}

// Name and key must both match, so an item stored under the same name with another key is not
// found.
std::optional<std::string> get_originalfilename_from_data(std::string_view name,
                                                          std::string_view public_key_text) {
  const auto value = database_connection::query_one(
      "SELECT originalfilename FROM data_owned WHERE name = ? AND pubkey = ?",
      {name, public_key_text});
  if (!value) return std::nullopt;
  return optional_text(*value);
}

// Removes all rows with this name but leaves the item's finger rows in place. delete_fingers finds
// the id through the same name, so to remove both it has to be called before this function.
bool delete_owned_data(std::string_view name) {
  if (!get_link_dataid_by_name(name)) return false;
  database_connection::update("DELETE FROM data_owned WHERE name = ?", {name});
  return true;
}

// Replaces the address list only when the given time is strictly later than the stored one: with
// 100 stored, 100 is refused and 101 is taken. The stored time is written along with the list, so
// the next comparison uses the new value.
void try_update_address_list(std::string_view name, std::string_view public_key_text,
                             std::string_view address_list, std::int64_t epoch_time) {
  Connection connection = database_connection::connect();
  const auto row =
      Statement(connection,
                "SELECT id, address_list_epoc_time FROM data_owned WHERE name = ? AND pubkey = ?")
          .first_row({name, public_key_text});
  if (!row) {
    say("#Error: cannot update address list, no owned data for name:", name);
    return;
  }
  const Value& stored = row->at(1);
  // A null time stamp ends here as well, so a row without one is left unchanged instead of being
  // treated as oldest.
  if (!stored.is_int() && !stored.is_real()) {
    say("#Error: cannot update address list, stored time stamp is not a number for name:", name);
    return;
  }
  // The stored time may be an integer or a real number; the new time is converted to match only in
  // the second case, which keeps integer comparisons exact.
  const bool older = stored.is_int() ? stored.as_int() < epoch_time
                                     : stored.as_real() < static_cast<double>(epoch_time);
  if (!older) {
    say("Abort insert, data is stale (too old)");
    return;
  }
  say("Update address list for name:", name);
  // Updates by the id just read, so exactly the row whose time was compared is changed.
  connection.execute(
      "UPDATE data_owned SET address_list = ?, address_list_epoc_time = ? WHERE id = ?",
      {address_list, epoch_time, row->at(0)});
  connection.commit();
}

// Searches the shared items first and the owned ones only when that finds nothing, so a shared row
// wins if both tables have the pair. The version in a found link can still be absent when its
// column is not a number.
std::optional<DataVersionLink> get_link_data_by_name_and_rsapub(std::string_view name,
                                                                std::string_view public_key_text) {
  Connection connection = database_connection::connect();
  for (const char* sql :
       {"SELECT name, data_version FROM data_shared WHERE name = ? AND pubkey = ?",
        "SELECT name, data_version FROM data_owned WHERE name = ? AND pubkey = ?"}) {
    if (const auto row = Statement(connection, sql).first_row({name, public_key_text})) {
      return DataVersionLink{to_piece(row->at(0)), int_or_absent(row->at(1))};
    }
  }
  return std::nullopt;
}

// Returns 0 when no shared item has this name and key.
std::int64_t get_shared_data_id_by_name_and_rsapub(std::string_view name,
                                                   std::string_view public_key_text) {
  return optional_int(database_connection::query_one(
                          "SELECT id FROM data_shared WHERE name = ? AND pubkey = ?",
                          {name, public_key_text}))
      .value_or(0);
}

void set_shared_data_version(std::int64_t shared_id, std::int64_t version) {
  database_connection::update("UPDATE data_shared SET data_version = ? WHERE id = ?",
                              {version, shared_id});
}

// An unknown item and a null version both read as 0, which is below the version 1 that
// insert_data_shared starts with.
std::int64_t get_shared_data_version(std::int64_t shared_id) {
  return optional_int(database_connection::query_one(
                          "SELECT data_version FROM data_shared WHERE id = ?", {shared_id}))
      .value_or(0);
}

std::optional<std::string> get_shared_data_name(std::int64_t shared_id) {
  const auto value =
      database_connection::query_one("SELECT name FROM data_shared WHERE id = ?", {shared_id});
  if (!value) return std::nullopt;
  return optional_text(*value);
}

// Adds a row without looking for an existing one; callers can ask
// get_shared_data_id_by_name_and_rsapub first.
void insert_data_shared(std::string_view name, std::string_view public_key_text) {
  database_connection::insert(
      "INSERT INTO data_shared (name, pubkey, data_version) VALUES (?, ?, 1)",
      {name, public_key_text});
}

// Gives the folder name for an owner's data: "local" for our own key, otherwise the owner's number
// as text. The first request for an unknown key also writes a row, so this lookup can change the
// database.
std::string get_folder(std::string_view public_key_text) {
  const auto own_public_key = get_rsa_hex_keys().second;
  // This name starts with kOwnedTopPrefix, which is how the size walk tells owned files from
  // shared ones; the two strings have to change together.
  if (own_public_key && *own_public_key == public_key_text) return "local";
  // The lowest number wins, so an owner keeps its first number even if a concurrent first
  // sighting added a second row.
  constexpr const char* kLookup =
      "SELECT folderid FROM folder WHERE pubkey = ? ORDER BY folderid LIMIT 1";
  if (const auto id = optional_int(database_connection::query_one(kLookup, {public_key_text}))) {
    return std::to_string(*id);
  }
  // The number is read back with the same lookup rather than taken from the insert. If two
  // processes each add a row for a key, say 7 and 8, both settle on 7 once both rows are
  // committed.
  database_connection::insert("INSERT INTO folder (pubkey) VALUES (?)", {public_key_text});
  const auto id = optional_int(database_connection::query_one(kLookup, {public_key_text}));
  // Reached with no id only when the new row can't be read back with a number in folderid.
  return id ? std::to_string(*id) : "error";
}

// ---- Finger records and address lists ----

namespace {

std::int64_t id_or_zero(const Value& value) { return int_or_absent(value).value_or(0); }

// The statement must take the id as its single parameter and select one column, since query_one
// returns absent for a wider row. A missing finger and a null column look the same to the caller.
std::optional<std::int64_t> finger_column(std::string_view sql, std::int64_t id) {
  const auto value = database_connection::query_one(sql, {Value(id)});
  return value ? int_or_absent(*value) : std::nullopt;
}

std::vector<std::int64_t> first_column_ids(std::string_view sql, const Params& params) {
  std::vector<std::int64_t> ids;
  for (const Row& row : database_connection::query_all(sql, params)) {
    // A null becomes 0 instead of being left out, so the list has one element per row.
    ids.push_back(id_or_zero(row.at(0)));
  }
  return ids;
}

// An item's current finger version (the highest, never below 0) and how many of its fingers
// hold it, gathered from (data_version, number of fingers) groups.
struct VersionTally {
  std::int64_t highest = 0;
  std::int64_t count = 0;

  // Groups may arrive in any order. For (1, 4), (3, 2), (2, 5) the highest goes from 0 to 1 with
  // count 4, then to 3 with count 2, and the last group is ignored, leaving version 3 held by 2
  // fingers.
  void add(const Value& version, std::int64_t fingers) {
    const auto v = int_or_absent(version);
    // Null versions and versions below the current highest add nothing; since the highest starts
    // at 0, negative versions are ignored as well.
    if (!v || *v < highest) return;
    if (*v > highest) {
      highest = *v;
      // The fingers counted so far hold an older version, so the count starts over for the new
      // one.
      count = 0;
    }
    count += fingers;
  }
};

// Groups in the engine, so the loop sees one row per distinct version instead of one per finger.
// An item without fingers yields no group and keeps both fields at 0.
VersionTally tally_versions(std::int64_t data_id) {
  VersionTally tally;
  for (const Row& row : database_connection::query_all(
           "SELECT data_version, COUNT(*) FROM finger WHERE dataid = ? GROUP BY data_version",
           {Value(data_id)})) {
    tally.add(row.at(0), row.at(1).as_int());
  }
  return tally;
}

// This node's own entry, or absent while it has no key pair or its own address or port setting
// is missing: an entry without them would name no reachable node.
std::optional<AddressEntry> own_address_entry() {
  auto ip = own_address_setting();
  auto port = own_port_setting();
  auto pubkey = get_rsa_hex_keys().second;
  if (!ip || !port || !pubkey) return std::nullopt;
  return AddressEntry{std::move(*pubkey), std::move(*ip), std::move(*port)};
}

// The holders of the item's fingers in finger order, one entry per finger whose node row exists
// and has an address, a port and a key. One pass over the finger table.
std::vector<AddressEntry> finger_holders(std::optional<std::int64_t> data_id) {
  std::vector<AddressEntry> holders;
  if (!data_id) return holders;
  // SQLite does not reorder a CROSS JOIN, so finger stays the outer table and the node row is
  // looked up for each of the item's fingers.
  for (const Row& row : database_connection::query_all(
           "SELECT n.ip, n.port, n.pubkey FROM finger AS f CROSS JOIN node AS n"
           " ON n.id = f.nodeid WHERE f.dataid = ? ORDER BY f.id",
           {Value(*data_id)})) {
    if (row.at(0).is_null() || row.at(1).is_null() || row.at(2).is_null()) continue;
    // The query selects address, port, key while the entry starts with the key, hence the changed
    // order of the columns.
    holders.push_back({to_piece(row[2]), to_piece(row[0]), to_piece(row[1])});
  }
  return holders;
}

}  // namespace

// Columns that are not named here take the table's defaults. No check is made for an existing
// finger with the same pair; get_finger_id can answer that beforehand.
void insert_finger(std::int64_t node_id, std::int64_t data_id) {
  database_connection::insert("INSERT INTO finger (nodeid, dataid) VALUES (?, ?)",
                              {Value(node_id), Value(data_id)});
}

std::optional<FingerData> get_finger_data(std::int64_t finger_id) {
  const Rows rows = database_connection::query_all("SELECT nodeid, dataid FROM finger WHERE id = ?",
                                                   {Value(finger_id)});
  if (rows.empty()) return std::nullopt;
  return FingerData{id_or_zero(rows[0].at(0)), id_or_zero(rows[0].at(1))};
}

// Looks only at the finger table. Its parameters come in the opposite order to those of
// get_finger, and as both are plain integers the compiler won't notice a swap.
std::optional<std::int64_t> get_finger_id(std::int64_t node_id, std::int64_t data_id) {
  const Rows rows = database_connection::query_all(
      "SELECT id FROM finger WHERE nodeid = ? AND dataid = ? LIMIT 1",
      {Value(node_id), Value(data_id)});
  if (rows.empty()) return std::nullopt;
  return int_or_absent(rows[0].at(0));
}

// Unlike get_finger_id, this requires the finger's node row to exist, because of the join, and
// reports "none" as 0 instead of absent.
std::int64_t get_finger(std::int64_t data_id, std::int64_t node_id) {
  const auto id = database_connection::query_one(
      "SELECT f.id FROM finger AS f CROSS JOIN node AS n ON n.id = f.nodeid"
      " WHERE f.dataid = ? AND f.nodeid = ? LIMIT 1",
      {Value(data_id), Value(node_id)});
  return id ? id_or_zero(*id) : 0;
}

// The same lookup as get_fingers_node_id, for callers that expect 0 when there is no finger or its
// node is null.
std::int64_t get_node_from_finger(std::int64_t finger_id) {
  return get_fingers_node_id(finger_id).value_or(0);
}

std::optional<std::int64_t> get_fingers_node_id(std::int64_t finger_id) {
  return finger_column("SELECT nodeid FROM finger WHERE id = ?", finger_id);
}

std::optional<std::int64_t> get_finger_version(std::int64_t finger_id) {
  return finger_column("SELECT data_version FROM finger WHERE id = ?", finger_id);
}

// A missing id or 0 means "no item", in line with the lookups that return 0, and gives an empty
// list without opening the database.
std::vector<std::int64_t> get_all_fingers(std::optional<std::int64_t> data_id) {
  if (!data_id || *data_id == 0) return {};
  return first_column_ids("SELECT id FROM finger WHERE dataid = ?", {Value(*data_id)});
}

// Returns one entry per finger row, so an item appears twice if this node has two fingers for it.
std::vector<std::int64_t> get_all_data_node_shares(std::optional<std::int64_t> node_id) {
  if (!node_id || *node_id == 0) return {};
  return first_column_ids("SELECT dataid FROM finger WHERE nodeid = ?", {Value(*node_id)});
}

std::vector<std::int64_t> get_fingers_by_version(std::int64_t data_id, std::int64_t version) {
  return first_column_ids("SELECT id FROM finger WHERE dataid = ? AND data_version = ?",
                          {Value(data_id), Value(version)});
}

std::int64_t get_highest_version(std::int64_t data_id) { return tally_versions(data_id).highest; }

// Counts only the fingers that hold the highest version, not all of them: with 5 fingers at
// version 2 and 1 at version 3 the result is 1, while get_highest_version gives 3.
std::int64_t get_number_of_fingers(std::int64_t data_id) { return tally_versions(data_id).count; }

std::optional<std::int64_t> get_random_finger_id() {
  const auto id = database_connection::query_one("SELECT id FROM finger ORDER BY RANDOM() LIMIT 1");
  return id ? int_or_absent(*id) : std::nullopt;
}

// Returns fingers whose version is below their owned item's version, for at most ten items drawn
// at random. The chosen set is materialized because the query uses it twice and a second
// evaluation of the random order could pick other items. The row number keeps the drawn order, so
// an item's fingers come out together. A finger with a null version fails the comparison and is
// left out.
std::vector<StaleFinger> get_stale_data_fingers() {
  // The ten items are chosen first; the finger table is then read once, not once per item, and
  // the IN test keeps the other items' fingers from being paired with each chosen item.
  const Rows rows = database_connection::query_all(
      "WITH chosen(pos, id, version) AS MATERIALIZED ("
      "  SELECT row_number() OVER (), id, data_version"
      "  FROM (SELECT id, data_version FROM data_owned ORDER BY RANDOM() LIMIT 10))"
      " SELECT f.id, f.nodeid, f.dataid, f.data_version, c.version"
      " FROM finger AS f CROSS JOIN chosen AS c ON c.id = f.dataid"
      " WHERE f.dataid IN (SELECT id FROM chosen) AND f.data_version < c.version"
      " ORDER BY c.pos, f.id");
  std::vector<StaleFinger> stale;
  stale.reserve(rows.size());
  for (const Row& row : rows) {
    stale.push_back({id_or_zero(row.at(0)), id_or_zero(row.at(1)), id_or_zero(row.at(2)),
                     id_or_zero(row.at(3)), id_or_zero(row.at(4))});
  }
  return stale;
}

// Keeps the same counters for one finger as update_node_quality does for a node: each call counts
// a try, and only a success moves the time. flush_fingers prints these columns.
void update_finger_quality(std::int64_t /*node_id*/, std::int64_t finger_id, bool success) {
  if (success) {
    database_connection::update(
        "UPDATE finger SET connection_tries = connection_tries + 1,"
        " last_connection_unixtime = DateTime('now') WHERE id = ?",
        {Value(finger_id)});
  } else {
    database_connection::update(
        "UPDATE finger SET connection_tries = connection_tries + 1,"
        " connection_fails = connection_fails + 1 WHERE id = ?",
        {Value(finger_id)});
  }
}

void delete_finger(std::int64_t finger_id) {
  database_connection::update("DELETE FROM finger WHERE id = ?", {Value(finger_id)});
}

// Returns true when the owned item exists, even if it had no fingers to delete; false means that
// the name is unknown.
bool delete_fingers(std::string_view data_name) {
  const auto data_id = get_link_dataid_by_name(data_name);
  if (!data_id) return false;
  say("Delete fingers pointing on owned data id", *data_id);
  database_connection::update("DELETE FROM finger WHERE dataid = ?", {Value(*data_id)});
  return true;
}

// Applies the same address checks as insert_node and returns silently when one of them refuses.
// The digest and encrypted address are bound as the values given, without conversion to text.
void add_address(std::int64_t data_id, std::string_view address, const Port& port,
                 std::string_view pubkey, const Value& digest, const Value& encrypted_address) {
  if (ip_on_exclude_list(address) || is_my_ip_port(address, port)) return;
  database_connection::insert(
      "INSERT INTO address (pubkey, ip, port, dataid, digest, encrypted_address)"
      " VALUES (?, ?, ?, ?, ?, ?)",
      {Value(pubkey), Value(address), Value(port.text()), Value(data_id), digest,
       encrypted_address});
}

std::vector<Value> get_encrypted_addresses(std::int64_t data_id) {
  std::vector<Value> addresses;
  for (const Row& row : database_connection::query_all(
           "SELECT encrypted_address FROM address WHERE dataid = ?", {Value(data_id)})) {
    // Null values are kept, so the result has one element per address row.
    addresses.push_back(row.at(0));
  }
  return addresses;
}

// Builds "ip:port:key" entries joined by commas, this node first if its own entry is complete,
// then the holders in finger order. Without an item id only the own entry can appear, and with no
// entries the text is empty.
std::string get_address_list(std::optional<std::int64_t> data_id) {
  std::vector<AddressEntry> entries;
  if (auto own = own_address_entry()) entries.push_back(std::move(*own));
  for (AddressEntry& holder : finger_holders(data_id)) entries.push_back(std::move(holder));
  std::string list;
  for (const AddressEntry& entry : entries) {
    if (!list.empty()) list += ',';
    list += entry.ip + ':' + entry.port + ':' + entry.pubkey;
  }
  return list;
}

AddressMap get_address_list_as_dict(std::optional<std::int64_t> data_id, bool silent) {
  AddressMap map;
  // In silent mode this node leaves itself out, so the map names only the holders of the item's
  // fingers.
  if (!silent) {
    if (auto own = own_address_entry()) {
      map.set(std::move(own->pubkey), std::move(own->ip), std::move(own->port));
    }
  }
  for (AddressEntry& holder : finger_holders(data_id)) {
    map.set(std::move(holder.pubkey), std::move(holder.ip), std::move(holder.port));
  }
  return map;
}

// ---- Swap candidate choice ----

namespace {

// Draws are made with replacement, so an item can come up more than once and fewer distinct items
// may be examined.
constexpr int kSwapDraws = 49;

// What the choice needs to know of one drawn item.
struct SwapCandidate {
  std::string name;
  std::optional<std::int64_t> wanted_fingers;
  VersionTally fingers;
  bool held_by_peer = false;
};

// "(?,?,...)" with `count` placeholders, for an IN list of bound values.
std::string placeholder_list(std::size_t count) {
  std::string text = "(";
  // A count of 3 gives "(?,?,?)". The text contains placeholders only; the values are bound
  // separately and must match them in number.
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  text += ')';
  return text;
}

// Independent uniform draws among the owned items, in draw order; empty when there are none.
// One read of the ids instead of one random ordering of the table per draw.
std::vector<std::int64_t> draw_owned_ids(Connection& connection, int draws) {
  const Rows rows = connection.execute("SELECT id FROM data_owned");
  std::vector<std::int64_t> ids;
  // Has to come before the distribution is built: with no rows, rows.size() - 1 would wrap to the
  // largest value.
  if (rows.empty()) return ids;
  std::random_device seed;
  // Each call of the random device yields 32 bits, so two calls fill the 64-bit seed.
  std::mt19937_64 engine((static_cast<std::uint64_t>(seed()) << 32) | seed());
  std::uniform_int_distribution<std::size_t> pick(0, rows.size() - 1);
  for (int i = 0; i < draws; ++i) ids.push_back(id_or_zero(rows[pick(engine)].at(0)));
  return ids;
}

// Name, wanted fingers and finger counts of the drawn items: one lookup of the items by id and
// one pass over the finger table for all of them.
std::map<std::int64_t, SwapCandidate> describe_candidates(Connection& connection,
                                                          const std::vector<std::int64_t>& draws,
                                                          std::int64_t peer_node_id) {
  std::map<std::int64_t, SwapCandidate> candidates;
  Params ids;
  for (std::int64_t id : draws) {
    // try_emplace reports true only the first time an id is seen, so draws 5, 3, 5 bind the ids 5
    // and 3 once each. It also gives each drawn id an entry, which the caller's lookup with at()
    // depends on.
    if (candidates.try_emplace(id).second) ids.push_back(Value(id));
  }
  const std::string in_list = placeholder_list(ids.size());
  for (const Row& row : connection.execute(
           "SELECT id, name, wanted_fingers FROM data_owned WHERE id IN " + in_list, ids)) {
    SwapCandidate& candidate = candidates[id_or_zero(row.at(0))];
    candidate.name = to_piece(row.at(1));
    candidate.wanted_fingers = int_or_absent(row.at(2));
  }
  // The peer's id must be bound first, because its placeholder stands in the SELECT list, before
  // those of the IN list.
  Params finger_params{Value(peer_node_id)};
  finger_params.insert(finger_params.end(), ids.begin(), ids.end());
  for (const Row& row :
       connection.execute("SELECT dataid, data_version, COUNT(*), SUM(nodeid = ?) FROM finger"
                          " WHERE dataid IN " +
                              in_list + " GROUP BY dataid, data_version",
                          finger_params)) {
    SwapCandidate& candidate = candidates[id_or_zero(row.at(0))];
    // Each row is one version group of one item, so an item with several versions passes here
    // several times and the tally keeps the highest. The SUM counts the peer's fingers in that
    // group, since a true comparison is worth 1.
    candidate.fingers.add(row.at(1), row.at(2).as_int());
    // The peer's id comes from its node row, so a finger with that node id has its node row.
    if (peer_node_id != 0 && id_or_zero(row.at(3)) > 0) candidate.held_by_peer = true;
  }
  return candidates;
}

}  // namespace

// Picks a random owned item that still wants fingers, is not yet held by the peer, and whose size
// the swap terms accept against the peer's size. The first draw that passes wins; 0 means that
// none did.
std::int64_t get_valid_dataid_needing_finger_for_swicharoo(std::uint64_t peer_size,
                                                           std::string_view peer_pubkey) {
  // An unknown peer gives 0, for which describe_candidates leaves held_by_peer false on all items.
  const std::int64_t peer_node_id = get_nodeid(peer_pubkey);
  std::vector<std::int64_t> draws;
  std::map<std::int64_t, SwapCandidate> candidates;
  {
    Connection connection = database_connection::connect();
    connection.execute("BEGIN");  // one consistent view for the draws and their details
    draws = draw_owned_ids(connection, kSwapDraws);
    // Leaving here drops the connection, which rolls back the transaction; only reads were made,
    // so nothing is lost.
    if (draws.empty()) return 0;
    candidates = describe_candidates(connection, draws, peer_node_id);
    // Ends the read transaction, and the block then closes the connection before the file sizes
    // and swap terms are looked at, so no database lock is held during that work.
    connection.commit();
  }
  // The decision's settings and shared data size are read once for all draws.
  accept_swicharoo::SwapTerms terms;
  for (std::int64_t id : draws) {
    const SwapCandidate& candidate = candidates.at(id);
    if (candidate.held_by_peer) continue;
    // Only fingers at the highest version count towards the wish. With 3 wanted, a count of 3
    // skips the item and a count of 2 goes on to the size test.
    if (!candidate.wanted_fingers || *candidate.wanted_fingers <= candidate.fingers.count) continue;
    // This form of file_size throws when the file can't be measured, so a missing file ends the
    // whole choice with an exception instead of moving on to the next draw.
    const auto own_size =
        std::filesystem::file_size(locator::create_path("data/local/" + candidate.name + ".aes"));
    if (terms.accepts(own_size, peer_size, /*log=*/false)) return id;
  }
  return 0;
}

// ---- Status reports ----

namespace {

// Whole part of 10000 * (tries - fails) / tries, as a percentage with at most two decimals and
// at least one: 10000 -> "100.0", 6666 -> "66.66", 1250 -> "12.5". Needs tries > 0.
std::string success_rate_text(std::int64_t tries, std::int64_t fails) {
  // For 3 tries and 1 failure this is 2; below, 2 / 3 * 10000 is 0 and 2 * 10000 / 3 is 6666,
  // which prints as "66.66".
  const std::int64_t good = tries - fails;
  // Split so that 10000 * good cannot overflow for any realistic counter.
  const std::int64_t basis_points = good / tries * 10000 + good % tries * 10000 / tries;
  const std::int64_t cents = basis_points % 100;
  std::string text = std::to_string(basis_points / 100) + ".";
  // The first decimal is written even when it is 0, so 9905 becomes "99.05" and not "99.5"; the
  // second is left out when it is 0.
  text += static_cast<char>('0' + cents / 10);
  if (cents % 10 != 0) text += static_cast<char>('0' + cents % 10);
  return text;
}

// Whole part of 100 * (tries - fails) / tries followed by "%", or "---" when never tried.
std::string finger_percent_text(const Value& tries, const Value& fails) {
  const auto t = int_or_absent(tries);
  const auto f = int_or_absent(fails);
  // Guards the divisions below against zero tries and also covers null counters.
  if (!t || *t == 0 || !f) return "---";
  const std::int64_t good = *t - *f;
  // Splits the division as success_rate_text does, but keeps no decimals: 3 tries with 1 failure
  // give "66%".
  return std::to_string(good / *t * 100 + good % *t * 100 / *t) + "%";
}

std::int64_t count_rows(std::string_view sql) {
  return int_or_absent(database_connection::query_one(sql).value_or(Value(0))).value_or(0);
}

}  // namespace

// Prints one table row per owned item. Wanted fingers, current fingers and file size are each
// looked up separately, so their warnings, such as the one for a missing file, appear between the
// table rows.
void flush_owned_data() {
  const Rows rows = database_connection::query_all(
      "SELECT id, name, originalfilename, data_version FROM data_owned");
  say("Owned data:", rows.size());
  say("<fingers> <Name>    <version>   <Original file/folder name>   <size> ");
  for (const Row& row : rows) {
    const std::int64_t id = row.at(0).as_int();
    const std::optional<std::int64_t> wanted = get_wanted_fingers(id);
    // Only fingers that hold the highest version are shown, so the figure can drop when one finger
    // receives a newer version.
    const std::int64_t fingers = get_number_of_fingers(id);
    const std::int64_t size = get_owned_file_size(id);
    say(to_piece(fingers) + "/" + to_piece(wanted) + " \t  [" + to_piece(row.at(1)) + "]  \t" +
        to_piece(row.at(3)) + " \t " + to_piece(row.at(2)) + " " + " \t " +
        helpers::human_readable_file_size(size));
  }
}

// The number comes from the table and the total size from the data folder, so the two need not
// describe the same set of items.
void flush_shared_data() {
  const std::int64_t count = count_rows("SELECT COUNT(*) FROM data_shared");
  const std::int64_t total = get_shared_files_size();
  say("Number of shared data:", count, "  Total size: " + helpers::human_readable_file_size(total));
}

void flush_known_nodes() {
  // Bad nodes were tried and failed each time. Nodes with no try are counted next, and nodes with
  // at least one success are listed, so a node falls into just one of the three groups.
  const std::int64_t bad = count_rows(
      "SELECT COUNT(*) FROM node WHERE connection_tries = connection_fails AND "
      "connection_tries > 0");
  const std::int64_t never = count_rows("SELECT COUNT(*) FROM node WHERE connection_tries = 0");
  // The condition on connection_tries also meets the requirement of success_rate_text that the
  // tries be above zero.
  const Rows good = database_connection::query_all(
      "SELECT ip, port, connection_tries, connection_fails FROM node "
      "WHERE connection_tries > connection_fails AND connection_tries > 0");
  say("Good nodes: " + to_piece(good.size()) + "  (If any, they will be listed below)");
  say("New or bad nodes: " + to_piece(bad) +
      "  (We have tried but never achieved a connection to these nodes)");
  say("Never connected to nodes: " + to_piece(never) +
      "  (Debug nodes, not yet checked out nodes...)");
  say();
  say("Good nodes:");
  for (const Row& row : good) {
    const std::int64_t tries = row.at(2).as_int();
    const std::int64_t fails = row.at(3).as_int();
    say("Node: address=" + to_piece(row.at(0)) + ":" + to_piece(row.at(1)) +
        " tries/fails: " + to_piece(tries) + "/" + to_piece(fails) + " [" +
        success_rate_text(tries, fails) + "% success]");
  }
}

// Lists the fingers of one owned item, looked up by name; an unknown name prints a message and no
// table. All of the item's fingers are shown, whatever their version, unlike the count in
// flush_owned_data.
void flush_fingers(std::string_view data_name) {
  const std::optional<std::int64_t> data_id = get_link_dataid_by_name(data_name);
  if (!data_id) {
    say("Unknown data:", data_name);
    return;
  }
  say("name id  nodeid  version   tries/fails [%]   <last successful finger connection>");
  const Rows rows = database_connection::query_all(
      "SELECT id, nodeid, data_version, connection_tries, connection_fails, "
      "last_connection_unixtime FROM finger WHERE dataid = ?",
      {*data_id});
  for (const Row& row : rows) {
    // A finger that has not been tried yet shows "---" in place of a percentage.
    say(data_name, ":", to_piece(row.at(0)), to_piece(row.at(1)), to_piece(row.at(2)),
        to_piece(row.at(3)) + "/" + to_piece(row.at(4)), finger_percent_text(row.at(3), row.at(4)),
        to_piece(row.at(5)));
  }
}

}  // namespace korvane::database_query
