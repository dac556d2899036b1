// The digest table's definition and the upgrade that gives an older node database the table.
// Not part of the installed API.
#pragma once

#include <cstdint>
#include <string_view>

#include "korvane/store/database_connection.hpp"

namespace korvane::internal {

// The statement that creates the digest table.
inline constexpr const char* kCreateDigestTable =
    "CREATE TABLE data_owned_digest (dataid INTEGER NOT NULL, data_version INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, PRIMARY KEY (dataid, data_version))";

// PRAGMA user_version of a node database that has the digest table.
inline constexpr std::int64_t kDigestSchemaVersion = 1;

// Records (or replaces) the digest of one version of an item on `connection`, inside the
// caller's transaction.
void record_owned_digest(Connection& connection, std::int64_t data_id, std::int64_t version,
                         std::string_view sha256_hex);

// Gives a node database opened on `connection` the digest table when it lacks it: under the
// write lock, the table is made and filled with the digests of the items' data files present at
// their current version (a missing or unreadable file gets no row), and user_version is set to
// kDigestSchemaVersion, all in one transaction. A database at that version costs one pragma
// read. A database without the item table, or one opened read-only, is left alone.
void upgrade_node_database(Connection& connection);

}  // namespace korvane::internal
