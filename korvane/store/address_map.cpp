/*
 * Keeps entries in a vector in insertion order, with a hash index from key to vector position;
 * nothing is removed, so a position stays valid once given.
 */
#include "korvane/store/address_map.hpp"

#include <utility>

namespace korvane {

void AddressMap::set(std::string pubkey, std::string ip, std::string port) {
  // The index copies `pubkey`, so it can still be moved into the entry below.
  const auto [it, added] = index_.try_emplace(pubkey, entries_.size());
  if (added) {
    entries_.push_back({std::move(pubkey), std::move(ip), std::move(port)});
    return;
  }
  AddressEntry& entry = entries_[it->second];
  entry.ip = std::move(ip);
  entry.port = std::move(port);
}

const AddressEntry* AddressMap::find(std::string_view pubkey) const {
  const auto it = index_.find(std::string(pubkey));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

// Keys are unique within a map, so equal sizes plus every key found here mean equal key sets.
bool AddressMap::same_addresses(const AddressMap& other) const {
  if (size() != other.size()) return false;
  for (const AddressEntry& entry : entries_) {
    const AddressEntry* theirs = other.find(entry.pubkey);
    if (theirs == nullptr || theirs->ip != entry.ip || theirs->port != entry.port) return false;
  }
  return true;
}

}  // namespace korvane
