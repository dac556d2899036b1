// The backup command: a consistent copy of the node database, the key files and, on request,
// the encrypted data files, into a folder only the owner can read.
#pragma once

#include <filesystem>

namespace korvane::cli {

struct BackupRequest {
  std::filesystem::path directory;  // absolute
  bool with_data = false;           // also copy the data files of data/local
};

// Copies the node database with SQLite's online backup (a consistent snapshot even while another
// process writes) and checks the copy, then "secret_key" and "public_key" when present, the
// address translation files of "trans" and, with `with_data`, the data file of every item of the
// copied database in the version its row names. The backup is built in a hidden folder beside
// `directory` and renamed to it when complete, so `directory` is either absent or a whole backup;
// it must not exist or be an empty folder. Folders get mode 0700, files 0600. On any failure, and
// on Ctrl-C (Interrupted), nothing is left; a killed backup's folder is removed by the next one
// into the same parent folder. Prints one line naming what was written.
void backup(const BackupRequest& request);

}  // namespace korvane::cli
