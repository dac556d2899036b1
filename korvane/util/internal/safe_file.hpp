// Writing a file so that its name never shows a partial file: the content goes into a temporary
// beside the final place (named as stale_files describes, so that the leftover of a killed
// process is recognised and removed later), reaches the disk, and then takes the final name in
// one rename, which is made durable by syncing the folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "korvane/util/unique_fd.hpp"

namespace korvane {

// A tag unique within this process ("<random salt>-<counter>"), for temporary_name().
std::string unique_tag();

class SafeFile {
 public:
  enum class Replace { kYes, kNo };

  // Opens `folder` and creates the temporary in it, empty, with the permission bits `mode`
  // (narrowed by the umask). With `unnamed`, where the file system has unnamed files, the file
  // has no name until it is installed (or name() gives it one), so that a killed process leaves
  // nothing behind. Throws std::filesystem::filesystem_error "cannot open folder" or "cannot
  // create file".
  SafeFile(std::string folder, mode_t mode, bool unnamed = false);
  // Removes the temporary unless it was installed.
  ~SafeFile();
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;

  int fd() const noexcept { return fd_.get(); }
  int dir_fd() const noexcept { return dir_.get(); }
  const std::string& folder() const noexcept { return folder_; }
  // The temporary's path; "<folder>/(new)" while it has no name.
  std::string path() const;

  // Writes all of `text`; throws std::filesystem::filesystem_error "cannot write file".
  void write(std::string_view text);
  // Makes the content durable; throws "cannot write file".
  void sync();
  // Gives an unnamed temporary its temporary name (nothing when it has one already); throws
  // "cannot name the new file".
  void name();
  // Makes the folder's entries durable; throws "cannot write folder".
  void sync_folder();
  // Closes the descriptor now and says whether that succeeded (errno tells why not): where
  // writes reach the disk late, the last chance to hear of their failure. fd() is -1 after it.
  [[nodiscard]] bool close() noexcept { return fd_.close(); }

  // Renames the named temporary to `target` in the folder. Returns 0, after which the file is
  // no longer removed on drop, or the errno of the failure (EEXIST when `replace` is kNo and the
  // name is taken; where the file system cannot rename without replacing, a hard link takes the
  // name instead). For installers that order the steps themselves or report their own errors.
  int rename_to(const std::string& target, Replace replace) noexcept;

  // sync(), name(), rename_to() and sync_folder(): the whole safe write. A failed rename throws
  // std::filesystem::filesystem_error "cannot move the new file into place" naming the target.
  void install(const std::string& target, Replace replace = Replace::kYes);

 private:
  void create_named(mode_t mode);

  std::string folder_;
  UniqueFd dir_;
  UniqueFd fd_;
  std::string temporary_;  // the temporary's name, empty while it has none or once installed
  bool installed_ = false;
};

}  // namespace korvane
