// One member of a folder archive as the restore tests describe it, and the libarchive entry
// that stands for it.
#pragma once

#include <archive_entry.h>
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>

namespace korvane::testing {

// The modification time of every member.
constexpr time_t kMemberTime = 1'000'000'000;

struct ArchiveMember {
  std::string name{};
  mode_t type = AE_IFREG;
  std::string content{};   // of a regular file
  std::string symlink{};   // a symbolic link's target
  std::string hardlink{};  // a hard link member's target
  mode_t perm = 0644;
};

using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// An entry with the member's name, type, mode, size and link targets, modified at kMemberTime.
inline EntryPtr entry_of(const ArchiveMember& m) {
  EntryPtr entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(entry.get(), m.name.c_str());
  archive_entry_set_filetype(entry.get(), m.type);
  archive_entry_set_perm(entry.get(), m.perm);
  archive_entry_set_mtime(entry.get(), kMemberTime, 0);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.content.size()));
  if (!m.symlink.empty()) archive_entry_set_symlink(entry.get(), m.symlink.c_str());
  if (!m.hardlink.empty()) archive_entry_set_hardlink(entry.get(), m.hardlink.c_str());
  return entry;
}

}  // namespace korvane::testing
