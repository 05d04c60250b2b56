#pragma once
// Range requests and conditional requests for static files (RFC 7232, RFC 7233). Files have a
// modification time and no entity tag.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quodex::web {

struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;

    // "bytes 0-99/1000"
    std::string ContentRange(std::int64_t size) const;
};

struct ParsedRanges {
    enum class Outcome {
        kOk,         // `ranges` (empty without a Range header)
        kInvalid,    // malformed header
        kNoOverlap,  // well formed, but every range begins at or after the end
    };
    Outcome outcome = Outcome::kOk;
    std::vector<ByteRange> ranges;
};

ParsedRanges ParseRange(std::string_view header, std::int64_t size);

// The request headers that make a request conditional, as sent ("" when absent).
struct Conditions {
    bool get_or_head = true;
    std::string_view if_match;
    std::string_view if_unmodified_since;
    std::string_view if_none_match;
    std::string_view if_modified_since;
    std::string_view if_range;
    std::string_view range;
};

struct ConditionOutcome {
    enum class Answer { kServe, kNotModified, kPreconditionFailed };
    Answer answer = Answer::kServe;
    // The Range header still to honour: "" when there is none or If-Range does not hold.
    std::string_view range;
};

// `modified` in seconds since 1970; 0 when unknown.
ConditionOutcome CheckConditions(const Conditions& c, std::int64_t modified);

}  // namespace quodex::web
