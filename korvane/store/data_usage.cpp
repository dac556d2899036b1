#include "korvane/store/data_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "korvane/store/node_files.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/util/console.hpp"

namespace korvane::database_query {

namespace {

// Which files of the data folder an accounting walk counts.
enum class DataKind { kOwned, kShared };

constexpr std::string_view kDataFolder = node_files::kDataFolder;
// A top-level name with this prefix makes everything at and below it owned data (the path then
// begins with node_files::kOwnedDataPrefix).
constexpr std::string_view kOwnedTopPrefix =
    std::string_view(node_files::kOwnedDataPrefix).substr(kDataFolder.size());

void warn_missing_file(std::string_view path) {
  say("#Warning: database contains missing file:", path);
}

bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// One folder of the walk, with its path text and whether it is the top of the data folder.
struct PendingFolder {
  std::string path;
  bool top;
};

// Adds the size of the file `name` in the open folder `dir_fd` to `total`; warns when the file
// is gone. The size comes from lstat, so a link that replaced the file is not counted.
void count_file(int dir_fd, const std::string& folder, const char* name, std::int64_t& total) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    const std::string path = folder + (folder.ends_with('/') ? "" : "/") + name;
    if (!vanished(error)) {
      throw std::filesystem::filesystem_error("cannot measure file", path,
                                              std::error_code(error, std::generic_category()));
    }
    warn_missing_file(path);
    return;
  }
  if (!S_ISLNK(st.st_mode)) total += static_cast<std::int64_t>(st.st_size);
}

// Lists one folder: counts its files of kind `kind` in listing order and returns its
// subfolders (those that are walked for this kind) in listing order. Symbolic links are
// skipped, never entered.
std::vector<PendingFolder> list_folder(const PendingFolder& folder, DataKind kind,
                                       std::int64_t& total) {
  std::vector<PendingFolder> subfolders;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.top ? 0 : O_NOFOLLOW);
  const int fd = ::open(folder.path.c_str(), flags);
  if (fd < 0) return subfolders;  // missing or unreadable: counts nothing
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return subfolders;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (folder.top && (name.starts_with(kOwnedTopPrefix) != (kind == DataKind::kOwned))) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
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
  std::vector<PendingFolder> stack{{std::string(kDataFolder), /*top=*/true}};
  while (!stack.empty()) {
    const PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    std::vector<PendingFolder> subfolders = list_folder(folder, kind, total);
    std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(stack));
  }
  return total;
}

}  // namespace

std::int64_t get_shared_files_size() { return data_files_size(DataKind::kShared); }

std::int64_t get_owned_files_size() { return data_files_size(DataKind::kOwned); }

std::int64_t get_owned_file_size(std::int64_t data_id) {
  const auto name = get_link_data_by_dataid(data_id).first;
  if (!name) return 0;
  const std::string path = node_files::local_data_file_in_working_directory(*name);
  struct stat st {};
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

}  // namespace korvane::database_query
