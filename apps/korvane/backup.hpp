// The backup command: a consistent copy of the node database, the key files and, on request,
// the encrypted data files, into a folder only the owner can read.
#pragma once

#include <filesystem>

namespace korvane::cli {

struct BackupRequest {
  std::filesystem::path directory;  // absolute
  bool with_data = false;           // also copy data/local
};

// Copies the node database with SQLite's online backup (a consistent snapshot even while another
// process writes), then "secret_key" and "public_key" when present and, with `with_data`, every
// file of "data/local". The folder is created with mode 0700 when missing, the files with 0600.
// Throws Failure, writing nothing, when a file to be written exists already; on any failure the
// files and folders made so far are removed again. Prints one line naming what was written.
void backup(const BackupRequest& request);

}  // namespace korvane::cli
