/*
 * Decides member by member whether an archive entry may be extracted, throwing RestoreError at the
 * first rule it breaks. Names are normalized first, so that one path has one spelling in the
 * comparisons and in the set of symbolic links. That set carries over between members, so one
 * policy object must see them in archive order.
 */
#include "korvane/restore/internal/member_policy.hpp"

#include <archive_entry.h>

#include "korvane/restore/restore_data.hpp"

namespace korvane::restore_data {

namespace {

constexpr mode_t kPermissionBits = 0777;

[[noreturn]] void refuse(const std::string& member, const std::string& why) {
  throw RestoreError("refused archive member " + quoted_name(member) + ": " + why);
}

// Compares whole components: "a/../b" is caught while "a..b" passes.
bool has_dotdot(std::string_view name) {
  while (!name.empty()) {
    const std::size_t end = name.find('/');
    if (name.substr(0, end) == "..") return true;
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

// Empty and "." components are skipped, so "./a//b/" becomes "a/b" and "//a" becomes "/a".
std::string normalized(std::string_view name) {
  std::string out;
  if (name.starts_with('/')) out = "/";
  while (!name.empty()) {
    const std::size_t end = name.find('/');
    const std::string_view part = name.substr(0, end);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out != "/") out += '/';
      out += part;
    }
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return out;
}

// `member` is the path examined and `name` the member the message blames; they differ for a hard
// link's target. Only the folders on the way are looked up, "a" and "a/b" for "a/b/c", so a member
// may still replace a link of its own name.
void MemberPolicy::check_inside(std::string_view member, const std::string& name,
                                const char* what) const {
  const std::string path = normalized(member);
  if (path.starts_with('/')) refuse(name, std::string(what) + " is an absolute path");
  if (has_dotdot(path)) refuse(name, std::string(what) + " has a \"..\" component");
  // No folder on the way may be a symbolic link: writing through it could leave the tree.
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (symlinks_.contains(std::string_view(path).substr(0, slash))) {
      refuse(name, std::string(what) + " leads through the symbolic link " +
                       quoted_name(path.substr(0, slash)));
    }
  }
}

void MemberPolicy::admit(archive_entry* entry) {
  const char* raw_name = archive_entry_pathname(entry);
  if (raw_name == nullptr || *raw_name == '\0') refuse("", "the member has no name");
  const std::string name = raw_name;
  check_inside(name, name, "its name");
  const std::string path = normalized(name);

  if (const char* target = archive_entry_hardlink(entry); target != nullptr) {
    check_inside(target, name, "its hard link target");
    const std::string target_path = normalized(target);
    if (target_path.empty()) refuse(name, "a hard link to the top folder");
    // check_inside() leaves out the last component, so the target itself is looked up here.
    if (symlinks_.contains(target_path)) refuse(name, "a hard link to a symbolic link");
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR:
      case AE_IFLNK:
      case AE_IFIFO:
        break;
      case AE_IFCHR:
      case AE_IFBLK:
        refuse(name, "a device");
      case AE_IFSOCK:
        refuse(name, "a socket");
      default:
        refuse(name, "a member of unknown type");
    }
  }
  const bool plain = archive_entry_hardlink(entry) == nullptr;
  // A name such as "./" normalizes to the empty path.
  if (path.empty() && !(plain && archive_entry_filetype(entry) == AE_IFDIR)) {
    refuse(name, "only a folder may stand for the top folder");
  }
  // Recorded after the checks, so a refused member leaves the set unchanged. A symbolic link's
  // target is not examined; later names below the link are refused instead.
  if (plain && archive_entry_filetype(entry) == AE_IFLNK) {
    symlinks_.insert(path);
  } else {
    // A later member of the same name replaces the link.
    symlinks_.erase(path);
  }
  // For example, 04755 becomes 0755.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & kPermissionBits);
}

}  // namespace korvane::restore_data
