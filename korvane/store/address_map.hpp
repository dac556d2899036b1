// Where an item's copies live: public key text -> (address, port), in insertion order. The order
// is part of the meaning (this node's own entry first, then the holders in finger order), so
// operator== compares it too; same_addresses() is the order-free comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvane/util/export.hpp"

namespace korvane {

struct KORVANE_EXPORT AddressEntry {
  std::string pubkey;
  std::string ip;
  std::string port;
  friend bool operator==(const AddressEntry&, const AddressEntry&) = default;
};

class KORVANE_EXPORT AddressMap {
 public:
  using const_iterator = std::vector<AddressEntry>::const_iterator;

  // Adds the key at the end, or, when it is present, keeps its place and takes the new values.
  void set(std::string pubkey, std::string ip, std::string port);

  // The entry of that key, or nullptr.
  const AddressEntry* find(std::string_view pubkey) const;
  bool contains(std::string_view pubkey) const { return find(pubkey) != nullptr; }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<AddressEntry>& entries() const noexcept { return entries_; }

  // True when both hold the same keys with the same address and port texts, in any order.
  bool same_addresses(const AddressMap& other) const;

  friend bool operator==(const AddressMap& a, const AddressMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  std::vector<AddressEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // key -> position in entries_
};

}  // namespace korvane
