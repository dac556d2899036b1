// The node directory the program works on, and the paths of the command line, which stay
// relative to the folder the program was started in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvane::cli {

class Node {
 public:
  // Enters the node directory: `directory` (relative to the working directory at start), or the
  // program's own folder when absent. Sets the library's program directory to it and makes it
  // the working directory. Throws Failure, changing and creating nothing, when it holds no node
  // database.
  explicit Node(const std::optional<std::string>& directory);

  const std::filesystem::path& directory() const { return directory_; }
  // A path of the command line, made absolute against the folder the program was started in.
  std::filesystem::path from_command_line(const std::string& path) const;

  // Throws Failure when the node has no key pair: the library would end the process instead.
  void require_key_pair() const;
  // The node's public key text (the newest key row's, without surrounding white space) after
  // checking that it holds a public key. Throws Failure when there is none or it does not
  // decode as a public key.
  std::string public_key_text() const;

 private:
  std::filesystem::path start_;
  std::filesystem::path directory_;
};

}  // namespace korvane::cli
