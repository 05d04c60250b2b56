#pragma once
// Small JSON text builder for the messages this server sends. Strings are escaped the way
// the clients have always received them: control characters, quotes and backslashes, plus
// <, > and & as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD.
#include <string>
#include <string_view>

namespace quodex::json {

void AppendString(std::string& out, std::string_view s);

inline std::string Quote(std::string_view s) {
    std::string out;
    AppendString(out, s);
    return out;
}

// Writes {"k":"v",...} member by member, in the order the caller adds them.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    ObjectWriter& String(std::string_view key, std::string_view value) {
        Key(key);
        AppendString(out_, value);
        return *this;
    }
    // Appends an already serialised JSON value.
    ObjectWriter& Raw(std::string_view key, std::string_view json) {
        Key(key);
        out_.append(json);
        return *this;
    }
    void Close() { out_.push_back('}'); }

private:
    void Key(std::string_view key) {
        if (!first_) out_.push_back(',');
        first_ = false;
        AppendString(out_, key);
        out_.push_back(':');
    }
    std::string& out_;
    bool first_ = true;
};

}  // namespace quodex::json
