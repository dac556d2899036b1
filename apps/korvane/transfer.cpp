#include "apps/korvane/transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <utility>

#include "apps/korvane/folder_selection.hpp"
#include "apps/korvane/interrupt.hpp"
#include "apps/korvane/outcome.hpp"
#include "apps/korvane/progress_display.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/node/reach.hpp"
#include "korvane/restore/restore_data.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/util/console.hpp"

namespace fs = std::filesystem;

namespace korvane::cli {

namespace {

// The progress callback of a transfer: feeds the display and turns a Ctrl-C into Interrupted.
// A total of 0 means not known yet (a folder archive being built): the display then shows
// `expected`, the size found beforehand, if any. The final call (all bytes done) never throws,
// so that an interruption is never reported for work that was completed.
ProgressFn progress_of(ProgressDisplay& display, std::uint64_t expected = 0) {
  return [&display, expected](std::uint64_t done, std::uint64_t total) {
    const bool finished = total != 0 && done >= total;
    if (!finished) InterruptScope::check();
    display.update(done, total != 0 ? total : std::max(done, expected));
    if (finished) display.erase();
  };
}

// `path` as a folder name that has a last component: "dir/" becomes "dir", "." and ".." the
// folder they stand for.
fs::path named_folder(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  if (path.filename() == "." || path.filename() == "..") path = fs::canonical(path);
  if (!path.has_relative_path()) throw Failure("the root folder cannot be inserted as an item");
  return path;
}

// "--match 'a' or --glob '*.jpg'": the patterns that choose what is taken in.
std::string chosen_by(const InsertRequest& request) {
  std::string chosen;
  const auto add = [&](const char* option, const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
      chosen += (chosen.empty() ? "" : " or ") + std::string(option) + " '" + pattern + "'";
    }
  };
  add("--match", request.match);
  add("--glob", request.glob);
  return chosen;
}

std::string nothing_selected(const fs::path& folder, const InsertRequest& request) {
  const std::string chosen = chosen_by(request);
  const std::string match = "no file in " + folder.string() + " matches " + chosen;
  std::string what;
  if (request.exclude.empty()) {
    what = match;
  } else if (chosen.empty()) {
    what = "--exclude leaves out every file in " + folder.string();
  } else {
    what = match + " without being left out by --exclude";
  }
  return what + "; nothing was inserted";
}

void insert_one_file(const InsertRequest& request, const insert_data::InsertOptions& options) {
  if (!request.match.empty()) throw UsageError("--match applies to folders only");
  if (!request.glob.empty()) throw UsageError("--glob applies to folders only");
  if (!request.exclude.empty()) throw UsageError("--exclude applies to folders only");
  const auto owner = database_query::get_rsa_hex_keys().second;
  const bool done = insert_data::insert_our_data(
      request.name, request.path.parent_path().string(), request.path.filename().string(),
      owner ? std::optional<std::string_view>(*owner) : std::nullopt, 0, options);
  if (!done) throw Failure("insert of \"" + request.name + "\" failed; the item is as it was");
}

void insert_one_folder(const InsertRequest& request, const std::string& pattern,
                       const insert_data::InsertOptions& options) {
  const fs::path folder = named_folder(request.path);
  const bool done =
      insert_data::insert_folder(request.name, folder.parent_path().string(),
                                 folder.filename().string(), pattern, request.quiet, options);
  if (!done) throw Failure("insert of \"" + request.name + "\" failed; the item is as it was");
}

}  // namespace

void insert(const Node& node, const InsertRequest& request) {
  // Settled before anything is printed: a name that cannot be an item's is a usage error.
  if (!insert_data::is_valid_data_name(request.name)) {
    throw UsageError("\"" + request.name +
                     "\" cannot name an item: a name is not empty, not \".\" or \"..\", and "
                     "holds no \"/\" or \"\\\"");
  }
  node.require_key_pair();
  const fs::file_status status = fs::status(request.path);
  if (!fs::exists(status)) {
    throw Failure("cannot insert " + request.path.string() + ": no such file or folder");
  }
  if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
    throw Failure("cannot insert " + request.path.string() + ": neither a file nor a folder");
  }
  // The handler outlives the display: a second Ctrl-C while the line is shown still erases it.
  InterruptScope interrupt;
  ProgressDisplay display(!request.quiet);
  InterruptScope::check();
  insert_data::InsertOptions options;
  options.progress = progress_of(display);
  options.quiet = request.quiet;
  if (fs::is_directory(status)) {
    const fs::path folder = named_folder(request.path);
    const std::string pattern = selection_pattern(request.match, request.glob);
    // The walk before the insert finds patterns that select nothing and the bytes that the
    // progress line counts towards; without patterns or a line to draw it would only cost time
    // (a tenth of a second and more on a large tree).
    const bool patterns = !pattern.empty() || !request.exclude.empty();
    if (patterns || display.shown()) {
      const FolderSelection selection = select_folder(folder, pattern, request.exclude);
      // An empty folder without patterns stays an empty item, as it always was.
      if (patterns && selection.complete && selection.files == 0) {
        throw Failure(nothing_selected(folder, request));
      }
      options.progress = progress_of(display, selection.bytes);
    }
    options.exclude = request.exclude;
    insert_one_folder(request, pattern, options);
  } else {
    insert_one_file(request, options);
  }
}

namespace {

// Puts the item's data file back from a holder, saying whom it tried: on standard output, or
// on standard error when standard output carries the item.
void fetch_back(const std::string& name, bool output_is_data) {
  const node::FetchOutcome outcome = node::fetch_from_peers(name);
  for (const auto& attempt : outcome.attempts) {
    const std::string line =
        attempt.ok ? "fetched " + terminal_safe(name) + " from " + attempt.holder
                   : "not fetched from " + attempt.holder + ": " + terminal_safe(attempt.reason);
    if (output_is_data) {
      std::cerr << line << '\n';
    } else {
      print_line(std::vector<std::string>{line});
    }
  }
  if (!outcome.fetched) {
    throw Failure("cannot fetch " + terminal_safe(name) + " from its holders: " +
                  (outcome.reason.empty() ? "no holder gave a copy that verifies"
                                          : terminal_safe(outcome.reason)));
  }
}

}  // namespace

void restore(const RestoreRequest& request) {
  // The handler outlives the display: a second Ctrl-C while the line is shown still erases it.
  InterruptScope interrupt;
  ProgressDisplay display(!request.quiet);
  InterruptScope::check();
  // The data file as its row names it, should an insertion have been killed half-way.
  insert_data::finish_interrupted_insertions();
  if (request.from_peers) fetch_back(request.name, request.to_output);
  restore_data::RestoreOptions options;
  options.overwrite = request.force;
  options.raw = request.raw;
  options.progress = progress_of(display);
  try {
    if (request.to_output) {
      restore_data::restore_owned_data_to(request.name, STDOUT_FILENO, options);
    } else {
      restore_data::restore_owned_data(request.name, request.destination, options);
    }
  } catch (const restore_data::DataFileError& error) {
    throw Failure(std::string(error.what()) +
                  "; restore --from-peers fetches it from the nodes that hold copies");
  } catch (const restore_data::RestoreError& error) {
    throw Failure(error.what());
  }
}

}  // namespace korvane::cli
