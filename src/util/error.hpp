#pragma once
// Errors are values: an operation returns an Error (or a Result<T>) whose text is
// the message users and logs see. An empty Error means success.
#include <string>
#include <string_view>
#include <utility>

namespace quodex {

class Error {
public:
    Error() = default;
    static Error New(std::string text) { return Error(std::move(text)); }

    explicit operator bool() const { return failed_; }
    const std::string& text() const { return text_; }

    // "(op) text": how a caller names itself in front of the error of a callee.
    Error Wrap(std::string_view op) const {
        if (!failed_) return {};
        std::string t;
        t.reserve(op.size() + text_.size() + 3);
        t.append("(").append(op).append(") ").append(text_);
        return Error(std::move(t));
    }

    friend bool operator==(const Error& a, const Error& b) {
        return a.failed_ == b.failed_ && a.text_ == b.text_;
    }

private:
    explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}
    std::string text_;
    bool failed_ = false;
};

template <class T>
struct Result {
    T value{};
    Error err;

    Result() = default;
    Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, `return value;`
    Result(Error e) : err(std::move(e)) {}  // NOLINT
    Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

    bool ok() const { return !err; }
};

}  // namespace quodex
