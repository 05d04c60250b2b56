#pragma once
// A fixed set of names, asked whether it holds a name. Built for the users file's extensions: the
// call model asks for nearly every event, thousands of extensions are spread over memory, and a
// node-based table costs a cache miss or three per question. Short names (all real extensions)
// sit in one flat table, padded, so that a question reads one slot, usually one cache line.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quodex::configs {

class NameSet {
  public:
    NameSet() = default;
    explicit NameSet(const std::vector<std::string_view>& names);

    bool Contains(std::string_view name) const;

  private:
    static constexpr std::size_t kInline = 23;  // longer names go to `long_`
    struct Slot {
        std::uint8_t used_len = 0;  // 0: free; else the name's length + 1
        char text[kInline] = {};    // the name, zero-padded
    };
    static std::size_t Hash(std::string_view name);
    void Place(std::string_view name);

    std::vector<Slot> slots_;  // a power of two, at most half full; empty when no short name
    struct LongHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_set<std::string, LongHash, std::equal_to<>> long_;
};

}  // namespace quodex::configs
