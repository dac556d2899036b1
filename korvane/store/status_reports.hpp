// Status reports for the user on standard output: the owned items with their copies, the shared
// data, the peers by connection quality and the fingers of one item. They only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane::database_query {

// Values print in their plain text form (a null as "None"); sizes as
// helpers::human_readable_file_size gives them. Counters print as stored, whatever their storage
// class; a rate needs two integer counters (a real loses its fraction) and tries other than 0,
// and is "---" otherwise. Rates are exact over the whole 64-bit range of the counters.

// "Owned data: <count>", a header line, then per owned item in row order
// "<fingers>/<wanted> \t  [<name>]  \t<version> \t <original name>  \t <size>", where
// fingers counts the copies at the item's highest finger version. A missing data file prints
// its warning before the item's line and shows as 0 Bytes.
KORVANE_EXPORT void flush_owned_data();

// Why the item has fewer reachable copies than it wants, as the daemon recorded it last; for an
// item with fewer copies than it wants (`fingers` of `wanted`) and no reason recorded, "not
// looked at yet (is korvane serve running?)". Absent when the item is not short.
KORVANE_EXPORT std::optional<std::string> get_shortfall_text(std::int64_t data_id,
                                                             std::int64_t fingers,
                                                             std::optional<std::int64_t> wanted);

// The owned items as flush_owned_data prints them, but the user's own items first, under
// "Owned data: <count>", and the published address translation files apart after them, under
// "Registry items: <count> (where the copies of the items above are)"; below each item that is
// short of copies, "    why short: <reason>" (get_shortfall_text).
KORVANE_EXPORT void flush_owned_data_apart();

// "Number of shared data: <count>   Total size: <size of the shared data files>".
KORVANE_EXPORT void flush_shared_data();

// The numbers of good, new-or-bad and never-tried peers, a blank line, "Good nodes:", then per
// good peer (reached at least once) "Node: address=<ip>:<port> tries/fails: <t>/<f> [<rate>%
// success]" with the success rate truncated to two decimals (100.0, 66.66, 12.5) or "---".
KORVANE_EXPORT void flush_known_nodes();

// A header line, then per finger of the owned item (any version, row order)
// "<name> : <finger id> <node id> <version> <tries>/<fails> <percent> <last connection>", the
// percent truncated to a whole number ("66%") or "---" when never tried. For a name without an
// owned item prints only "Unknown data: <name>".
KORVANE_EXPORT void flush_fingers(std::string_view data_name);

}  // namespace korvane::database_query
