#include "configs/name_set.hpp"

#include <bit>
#include <cstring>

namespace quodex::configs {

std::size_t NameSet::Hash(std::string_view name) {
    // The name's length and its first and last eight bytes (all of it up to sixteen); names are
    // short and mostly digits, so the multiplications spread them.
    std::uint64_t a = 0, b = 0;
    const std::size_t n = name.size();
    if (n >= 8) {
        std::memcpy(&a, name.data(), 8);
        std::memcpy(&b, name.data() + n - 8, 8);
    } else if (n > 0) {
        std::memcpy(&a, name.data(), n);
    }
    std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ std::rotl(b * 0xC2B2AE3D27D4EB4Full, 29) ^ n;
    h *= 0xFF51AFD7ED558CCDull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

NameSet::NameSet(const std::vector<std::string_view>& names) {
    std::size_t short_names = 0;
    for (std::string_view name : names) short_names += name.size() <= kInline ? 1 : 0;
    if (short_names > 0) slots_.resize(std::bit_ceil(2 * short_names));
    for (std::string_view name : names) {
        if (name.size() > kInline) {
            long_.emplace(name);
        } else if (!Contains(name)) {
            Place(name);
        }
    }
}

void NameSet::Place(std::string_view name) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Hash(name) & mask;
    while (slots_[i].used_len != 0) i = (i + 1) & mask;
    slots_[i].used_len = static_cast<std::uint8_t>(name.size() + 1);
    if (!name.empty()) std::memcpy(slots_[i].text, name.data(), name.size());
}

bool NameSet::Contains(std::string_view name) const {
    if (name.size() > kInline) return long_.find(name) != long_.end();
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    const auto used_len = static_cast<std::uint8_t>(name.size() + 1);
    for (std::size_t i = Hash(name) & mask; slots_[i].used_len != 0; i = (i + 1) & mask) {
        // The padding is zero, so equal lengths and equal leading bytes make equal names.
        if (slots_[i].used_len == used_len && (name.empty() || std::memcmp(slots_[i].text, name.data(), name.size()) == 0))
            return true;
    }
    return false;
}

}  // namespace quodex::configs
