// The archive of a folder insertion: the walk that writes a folder's files as a GNU tar stream,
// and the placeholder that holds the archive's name in the base folder while it is built.
#pragma once

#include <re2/re2.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/util/bytes.hpp"
#include "korvane/util/internal/progress_meter.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::insert_data::internal {

// The folder archive this run created, removed again when it goes out of scope unless
// something else has taken its name since. Its lock lasts as long as it does.
class OwnArchive {
 public:
  OwnArchive(UniqueFd dir, std::string name, const struct stat& st, UniqueFd locked)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        dev_(st.st_dev),
        ino_(st.st_ino),
        locked_(std::move(locked)) {}
  ~OwnArchive();
  OwnArchive(const OwnArchive&) = delete;
  OwnArchive& operator=(const OwnArchive&) = delete;
  bool is(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

 private:
  UniqueFd dir_;
  std::string name_;
  dev_t dev_;
  ino_t ino_;
  UniqueFd locked_;  // the placeholder, locked while this run lives
};

// The base folder of a folder archive, opened as the starting point of the archive's relative
// paths. Fails, with the same error, where entering it as the working directory would.
UniqueFd open_base_folder(const std::string& folder);

// Takes the archive's name in the base folder (open as `base`) for the time of the insertion: a
// placeholder created there, so that the name stays refused to others while the archive only
// exists in the pending data file. Absent after the "#Error" line when the name is taken already
// (by a running insertion, or by a file that is no placeholder, which stays as it is); a
// placeholder that an ended process left is removed and the name taken.
std::optional<OwnArchive> take_archive_name(int base, std::string_view base_folder,
                                            const std::string& archive_name);

// The paths a folder walk takes in: those `pattern` matches and no pattern of `exclude` does.
struct PathSelection {
  const RE2& pattern;
  const std::vector<std::unique_ptr<RE2>>& exclude;
  bool takes(const std::string& path) const;
};

// Walks `top` (relative to the base folder open as `base`, which the walk never leaves as its
// working directory) and hands the GNU tar stream of the entries `selection` takes to `out`, in
// pieces; prints "# ADD:" and "# SKIP:" lines unless `silent`, never takes in `own`, and adds the
// bytes of file content archived to `meter`.
void archive_tree(std::function<void(ByteView)> out, int base, const PathSelection& selection,
                  bool silent, const OwnArchive& own, ProgressMeter& meter, const std::string& top);

}  // namespace korvane::insert_data::internal
