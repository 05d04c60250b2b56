#pragma once
// A received AMI message (header name -> value) and the parser that builds it from the wire text.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace re2 {
class RE2;
}

namespace quodex::ami {

class AmiStruct {
public:
    // Later headers of the same name replace earlier values, as the exchange means them to.
    void Set(std::string_view name, std::string_view value);

    std::string Get(std::string_view name) const;
    // The value without a copy; empty when absent. Valid while the struct lives unchanged.
    std::string_view View(std::string_view name) const;
    bool IsDefined(std::string_view name) const;

    std::string GetChannelName() const;
    bool HasChannel() const { return !GetChannelName().empty(); }
    std::string GetState() const;
    std::string GetClidNum() const;

    // JSON object of the headers, names in ascending byte order.
    std::string String() const;

    std::size_t size() const { return headers_.size(); }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

private:
    const std::pair<std::string, std::string>* Find(std::string_view name) const;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// Compiled once; start-up checks that both compiled before anything reads the AMI.
const re2::RE2& HeaderPattern();
const re2::RE2& CallerIdPattern();
Error PrepareAmiPatterns();

Result<AmiStruct> createAmiStruct(std::string_view text);

}  // namespace quodex::ami
