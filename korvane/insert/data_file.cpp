#include "korvane/insert/internal/data_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvane/insert/internal/paths.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/util/internal/fd_io.hpp"
#include "korvane/util/internal/quote.hpp"
#include "korvane/util/stale_files.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::insert_data::internal {

namespace {

// Where an item's new data file stands while its row is committed. The new file takes the
// item's name before the commit, so a committed row always finds its file; until the commit the
// previous file is kept under a second name, and a journal beside it says which row change the
// swap waits for. A process killed in between leaves the journal, and the next one to install a
// file (or finish_interrupted_insertions) looks at the row: committed, the previous file goes;
// not, the previous file (or the absence of one) comes back. The journal and the kept file are
// temporaries (".korvane-<pid>-<tag>.journal.tmp" and ".korvane-<pid>-<tag>.old.tmp"); the
// journal holds "<row id> <row version after the change> <1 when a file was kept, else 0>\n"
// and then the item's data file name.
constexpr std::string_view kJournalEnd = ".journal.tmp";
constexpr std::string_view kKeptEnd = ".old.tmp";

std::string kept_name(std::string_view journal) {
  journal.remove_suffix(kJournalEnd.size());
  return std::string(journal) += kKeptEnd;
}

void sync_folder(int dir_fd, const std::string& folder) {
  if (::fsync(dir_fd) != 0) throw_errno("cannot write folder", folder);
}

// The row change a journal waits for, and the file it is about.
struct Intent {
  std::int64_t row_id = 0;
  std::int64_t version = 0;
  bool kept = false;  // whether the previous file was kept
  std::string file;   // the item's data file name
};

std::string journal_text(const Intent& intent) {
  return std::to_string(intent.row_id) + " " + std::to_string(intent.version) + " " +
         (intent.kept ? "1" : "0") + "\n" + intent.file;
}

// Absent when the journal is not complete, which means the swap it announces never began.
std::optional<Intent> read_journal(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string::npos) return std::nullopt;
  Intent intent;
  int kept = -1;
  char extra = 0;
  if (std::sscanf(text.substr(0, line_end).c_str(), "%" SCNd64 " %" SCNd64 " %d%c", &intent.row_id,
                  &intent.version, &kept, &extra) != 3 ||
      (kept != 0 && kept != 1)) {
    return std::nullopt;
  }
  intent.kept = kept == 1;
  intent.file = text.substr(line_end + 1);
  if (intent.file.empty() || intent.file.find('/') != std::string::npos ||
      is_temporary_name(intent.file)) {
    return std::nullopt;
  }
  return intent;
}

}  // namespace

void settle_interrupted(Connection& connection, int dir_fd, const std::string& folder) {
  std::vector<std::string> journals;
  {
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) throw_errno("cannot open folder", folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), &::closedir);
    if (!dir) {
      ::close(listing_fd);
      throw_errno("cannot open folder", folder);
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      const auto owner = temporary_owner(name);
      if (owner && name.ends_with(kJournalEnd) && !process_is_running(*owner)) {
        journals.emplace_back(name);
      }
    }
  }
  for (const auto& journal : journals) {
    const std::string kept = kept_name(journal);
    if (const std::optional<Intent> intent = read_journal(dir_fd, journal)) {
      const bool committed =
          Statement(connection, "SELECT 1 FROM data_owned WHERE id = ? AND data_version IS ?")
              .first_row({intent->row_id, intent->version})
              .has_value();
      if (!committed) {
        const char* file = intent->file.c_str();
        if (intent->kept) {
          if (::renameat(dir_fd, kept.c_str(), dir_fd, file) != 0 && errno != ENOENT) {
            throw_errno("cannot bring back the previous file",
                        escaped_controls(folder + "/" + file));
          }
        } else if (::unlinkat(dir_fd, file, 0) != 0 && errno != ENOENT) {
          throw_errno("cannot remove an unfinished file", escaped_controls(folder + "/" + file));
        }
        sync_folder(dir_fd, folder);
      }
    }
    ::unlinkat(dir_fd, kept.c_str(), 0);
    ::unlinkat(dir_fd, journal.c_str(), 0);
  }
  remove_stale_temporaries(dir_fd);
}

void create_owner_only_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), S_IRWXU) == 0) {
    if (::chmod(folder.c_str(), S_IRWXU) != 0) throw_errno("cannot protect folder", folder);
    return;
  }
  if (errno == EEXIST) return;
  if (errno != ENOENT) throw_errno("cannot create folder", folder);
  const std::string parent = std::filesystem::path(folder).parent_path().string();
  if (parent.empty() || parent == folder) throw_errno("cannot create folder", folder);
  create_owner_only_folder(parent);
  create_owner_only_folder(folder);
}

PendingFile::PendingFile(std::string folder) : file_(std::move(folder), 0600, /*unnamed=*/true) {}

void PendingFile::settle(Connection& connection) {
  settle_interrupted(connection, file_.dir_fd(), file_.folder());
}

void PendingFile::install(const std::string& name, std::int64_t row_id, std::int64_t version,
                          const std::function<void()>& commit) {
  file_.sync();
  file_.name();
  const std::string tag = unique_tag();
  const std::string kept = temporary_name(tag + ".old");
  const std::string journal = temporary_name(tag + ".journal");
  bool has_kept = true;
  if (::linkat(file_.dir_fd(), name.c_str(), file_.dir_fd(), kept.c_str(), 0) != 0) {
    if (errno != ENOENT) {
      throw_errno("cannot keep the previous file", escaped_controls(file_.folder() + "/" + name));
    }
    has_kept = false;  // nothing there yet
  }
  const auto drop_temporaries = [&] {
    if (has_kept) ::unlinkat(file_.dir_fd(), kept.c_str(), 0);
    ::unlinkat(file_.dir_fd(), journal.c_str(), 0);
  };
  try {
    write_journal(journal, journal_text({row_id, version, has_kept, name}));
    file_.sync_folder();
  } catch (...) {
    drop_temporaries();
    throw;
  }
  if (const int error = file_.rename_to(name, SafeFile::Replace::kYes)) {
    drop_temporaries();
    throw_errno("cannot move the new file into place",
                escaped_controls(file_.folder() + "/" + name), error);
  }
  try {
    file_.sync_folder();
    commit();
  } catch (...) {
    if (has_kept) {
      ::renameat(file_.dir_fd(), kept.c_str(), file_.dir_fd(), name.c_str());
    } else {
      ::unlinkat(file_.dir_fd(), name.c_str(), 0);
    }
    drop_temporaries();
    throw;
  }
  drop_temporaries();
}

void PendingFile::write_journal(const std::string& journal, const std::string& text) {
  UniqueFd fd(::openat(file_.dir_fd(), journal.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw_errno("cannot create file", escaped_controls(file_.folder() + "/" + journal));
  if (const auto error = write_all(fd.get(), std::string_view(text))) {
    throw_errno("cannot write file", escaped_controls(file_.folder() + "/" + journal),
                error.value());
  }
  if (::fsync(fd.get()) != 0)
    throw_errno("cannot write file", escaped_controls(file_.folder() + "/" + journal));
}

}  // namespace korvane::insert_data::internal
