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

// The audit record of the owner: failed audits in a row per finger, kept across restarts.
inline constexpr const char* kCreateFingerAuditTable =
    "CREATE TABLE finger_audit (fingerid INTEGER PRIMARY KEY, "
    "failures_in_row INTEGER NOT NULL DEFAULT 0)";
// The holder's record of each kept copy: when its owner last audited, pushed or fetched it,
// and whether the swap that brought it completed.
inline constexpr const char* kCreateSharedKeptTable =
    "CREATE TABLE data_shared_kept (sharedid INTEGER PRIMARY KEY, "
    "last_touch_unixtime INTEGER NOT NULL, swap_complete INTEGER NOT NULL DEFAULT 1)";
// PRAGMA user_version of a node database that has the audit and kept-copy tables as well.
inline constexpr std::int64_t kUpkeepSchemaVersion = 2;
// The version a new node database gets and an older one is brought to.
inline constexpr std::int64_t kNodeSchemaVersion = kUpkeepSchemaVersion;

// Records (or replaces) the digest of one version of an item on `connection`, inside the
// caller's transaction.
void record_owned_digest(Connection& connection, std::int64_t data_id, std::int64_t version,
                         std::string_view sha256_hex);

// Brings a node database opened on `connection` up to kNodeSchemaVersion, all in one
// transaction under the write lock. Below version 1 it gets the digest table, filled with the
// digests of the items' data files present at their current version (a missing or unreadable
// file gets no row); below version 2 the audit and kept-copy tables, every copy kept so far
// counted as touched now (so that none expires by surprise). A database at the current version
// costs one pragma read. A database without the item table, or one opened read-only, is left
// alone.
void upgrade_node_database(Connection& connection);

}  // namespace korvane::internal
