// A map from text keys that keeps insertion order, for records whose order
// matters (stored documents written back member for member, keys pruned
// oldest first): nlohmann's ordered_map, made copy-assignable (its entries
// have const keys, so the vector it is built on cannot assign element-wise)
// and given the lookups its users need.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvanel::envelope {

template <typename V>
struct OrderedMap : nlohmann::ordered_map<std::string, V> {
  using Base = nlohmann::ordered_map<std::string, V>;
  using Base::Base;
  OrderedMap() = default;
  OrderedMap(const OrderedMap&) = default;
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      OrderedMap copy(other);
      Base::swap(copy);
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  using Base::emplace;
  // Inserts a copy unless the key is present (the ordered_map takes rvalues only).
  auto emplace(const std::string& key, const V& value) { return Base::emplace(key, V(value)); }
  bool contains(const std::string& key) const { return this->find(key) != this->end(); }
  bool operator==(const OrderedMap& other) const {
    return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
  }
};

}  // namespace orvanel::envelope
