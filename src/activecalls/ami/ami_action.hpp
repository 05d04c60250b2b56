#pragma once
// An AMI action to send: headers in the order the caller set them, and its wire text.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quodex::ami {

class AmiAction {
public:
    AmiAction() = default;
    AmiAction(std::initializer_list<std::pair<std::string, std::string>> headers) : headers_(headers) {}

    // Setting a header again replaces its value in place.
    AmiAction& Set(std::string_view name, std::string_view value);
    std::string Get(std::string_view name) const;

    // "Action: X\r\n", the other headers, then "\r\n". Carriage returns and line feeds inside
    // names and values are removed: values from clients must never add a header or end the action.
    std::string String() const;

    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

private:
    std::vector<std::pair<std::string, std::string>> headers_;
};

// Appends a header's name or value as String writes it: without its carriage returns and line
// feeds. For the few actions written straight into a buffer on the event path.
void AppendHeaderText(std::string& out, std::string_view s);

}  // namespace quodex::ami
