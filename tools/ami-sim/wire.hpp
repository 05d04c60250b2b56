#pragma once
// How Asterisk's manager reads what a client sends: lines end in "\r\n" or a bare "\n", a block of
// header lines ends at an empty line, empty lines between blocks are ignored, and header names are
// matched without regard to case.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace amisim {

using Header = std::pair<std::string, std::string>;

bool EqualsNoCase(std::string_view a, std::string_view b);

// Name is everything before the first colon, the value everything after it less the blanks that
// follow the colon (as Asterisk skips them). Lines without a colon carry no header and are left out.
std::vector<Header> ParseHeaders(std::string_view block);

// The value of the first header called `name` in any case; empty when there is none.
std::string FindHeader(const std::vector<Header>& headers, std::string_view name);

// Cuts a byte stream into action blocks, however TCP splits it. A block's text is kept exactly as
// received, from its first header line through the empty line that ends it.
class ActionFramer {
  public:
    // Limits what one unterminated block may hold before the peer is treated as broken.
    static constexpr std::size_t kMaxBlockBytes = 64 * 1024;

    void Feed(std::string_view bytes);
    // The next complete block, if one has arrived.
    std::optional<std::string> Next();
    bool Overflowed() const { return overflowed_; }

  private:
    std::string pending_;  // bytes not yet cut into lines
    std::string block_;    // lines of the block being collected
    std::vector<std::string> ready_;
    std::size_t next_ready_ = 0;
    bool overflowed_ = false;
};

// Text as it goes on the wire: every line ends in "\r\n" and the message ends with an empty line.
std::string ToWire(std::string_view text);

}  // namespace amisim
