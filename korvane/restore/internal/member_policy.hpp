// What a folder restore lets an archive member do. An archive can be damaged or replaced, so
// every member is hostile input: it must stay inside the destination tree and may not create
// devices or carry owner, setuid, setgid or sticky bits.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "korvane/util/internal/quote.hpp"  // quoted_name, for the member names in messages

struct archive_entry;

namespace korvane::restore_data {

class MemberPolicy {
 public:
  // Throws RestoreError naming the member when it must not be extracted: an absolute name, a
  // ".." component, a name below a symbolic link that an earlier member created, a hard link
  // whose target leaves the tree or is a symbolic link, a device, a socket or an unknown type.
  // Otherwise clears every mode bit beyond the permission bits. Keeps the names of symbolic
  // links seen so far (memory grows with their number, not with the data).
  void admit(archive_entry* entry);

 private:
  void check_inside(std::string_view member, const std::string& name, const char* what) const;

  std::set<std::string, std::less<>> symlinks_;
};

// The member name without "." components, repeated and trailing "/"; empty for the top folder.
// Leading "/" and ".." components are kept (the policy refuses them).
std::string normalized(std::string_view name);

}  // namespace korvane::restore_data
