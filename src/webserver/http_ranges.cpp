/*
 * Decides how a file request is to be served: whole, in byte ranges, or not at all because a
 * condition settles it. CheckConditions weighs the conditional headers in a fixed precedence and
 * returns the Range text still in force, which ParseRange turns into start and length pairs for a
 * given size. A helper for each condition reports true, false or no say, and no say passes the
 * decision on to the next header. Nothing is stored, and the returned range points into the
 * caller's header text.
 */
#include "webserver/http_ranges.hpp"

#include <charconv>

#include "util/http_date.hpp"

namespace quodex::web {
namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A non-negative decimal number and nothing else.
bool ParseNumber(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    // from_chars accepts a minus sign for a signed type, so the digits are checked first: in
    // "5--3" the part after the first dash is "-3" and is refused.
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // A number too large for 64 bits sets ec and is refused rather than wrapped.
    return ec == std::errc() && p == s.data() + s.size();
}

// kNone covers a missing header and one that cannot be judged, such as a bad date. It must stay
// apart from kFalse, which ends in a refusal, a 304 or a dropped range.
enum class Cond { kNone, kTrue, kFalse };

// Files carry no entity tag, so only "*" can match one.
Cond IfMatch(std::string_view header) {
    header = Trim(header);
    if (header.empty()) return Cond::kNone;
    std::size_t pos = 0;
    while (pos <= header.size()) {
        std::size_t end = header.find(',', pos);
        if (end == std::string_view::npos) end = header.size();
        if (Trim(header.substr(pos, end - pos)) == "*") return Cond::kTrue;
        pos = end + 1;
    }
    // A header that lists only tags ends here, so If-Match with "abc" fails even though the file
    // exists.
    return Cond::kFalse;
}

Cond IfNoneMatch(std::string_view header) {
    Cond match = IfMatch(header);
    if (match == Cond::kNone) return Cond::kNone;
    // The header asks for no match, so the result is turned round: "*" matches the existing file
    // and makes the condition false.
    return match == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

Cond IfUnmodifiedSince(std::string_view header, std::int64_t modified) {
    if (header.empty() || modified == 0) return Cond::kNone;
    auto t = util::ParseHttpDate(header);
    if (!t) return Cond::kNone;
    // HTTP dates have whole seconds, and the same second counts as unmodified.
    return modified <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond IfModifiedSince(const Conditions& c, std::int64_t modified) {
    if (!c.get_or_head || c.if_modified_since.empty() || modified == 0) return Cond::kNone;
    auto t = util::ParseHttpDate(c.if_modified_since);
    if (!t) return Cond::kNone;
    // With a header date of 1000, a file modified at 1000 gives kFalse (unchanged) and one
    // modified at 1001 gives kTrue.
    return modified <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond IfRange(const Conditions& c, std::int64_t modified) {
    if (!c.get_or_head || c.if_range.empty()) return Cond::kNone;
    // An entity tag can never match a file.
    if (c.if_range.front() == '"' || c.if_range.starts_with("W/")) return Cond::kFalse;
    // An unknown time cannot show that the client's part belongs to this file, so the answer falls
    // back to the whole file.
    if (modified == 0) return Cond::kFalse;
    auto t = util::ParseHttpDate(c.if_range);
    // Equality, where the other date checks use <=: a part may only be joined to the same state of
    // the file, and an older one is a different state too. A bad date is false here, not kNone.
    return t && *t == modified ? Cond::kTrue : Cond::kFalse;
}

}  // namespace

std::string ByteRange::ContentRange(std::int64_t size) const {
    // The last position is inclusive, hence the -1: start 900 and length 100 of 1000 give "bytes
    // 900-999/1000".
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
}

// Look at the outcome before the ranges: kInvalid can come with ranges that were read before the
// malformed one. Ranges stay in the order asked, neither sorted nor merged.
ParsedRanges ParseRange(std::string_view header, std::int64_t size) {
    ParsedRanges out;
    if (header.empty()) return out;
    constexpr std::string_view kBytes = "bytes=";
    if (!header.starts_with(kBytes)) {
        out.outcome = ParsedRanges::Outcome::kInvalid;
        return out;
    }
    bool no_overlap = false;
    std::string_view list = header.substr(kBytes.size());
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find(',', pos);
        if (end == std::string_view::npos) end = list.size();
        std::string_view item = Trim(list.substr(pos, end - pos));
        pos = end + 1;
        // Empty items are skipped, so "bytes=0-1,,5-6" has two ranges and a bare "bytes=" gives
        // kOk with none, as if there were no header.
        if (item.empty()) continue;
        std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            out.outcome = ParsedRanges::Outcome::kInvalid;
            return out;
        }
        std::string_view first = Trim(item.substr(0, dash));
        std::string_view last = Trim(item.substr(dash + 1));
        ByteRange r;
        std::int64_t n = 0;
        if (first.empty()) {
            // "-N": the last N bytes.
            if (!ParseNumber(last, n)) {
                out.outcome = ParsedRanges::Outcome::kInvalid;
                return out;
            }
            // Asking for more than there is means the whole file: "-2000" of 1000 bytes starts at
            // 0.
            if (n > size) n = size;
            r.start = size - n;
            r.length = size - r.start;
        } else {
            if (!ParseNumber(first, n)) {
                out.outcome = ParsedRanges::Outcome::kInvalid;
                return out;
            }
            // Skipped before its end is read, so "2000-x" of 1000 bytes counts as no overlap, not
            // as malformed. In an empty file every range with a start lands here.
            if (n >= size) {
                no_overlap = true;
                continue;
            }
            r.start = n;
            if (last.empty()) {
                r.length = size - r.start;
            } else {
                std::int64_t e = 0;
                if (!ParseNumber(last, e) || r.start > e) {
                    out.outcome = ParsedRanges::Outcome::kInvalid;
                    return out;
                }
                // Cut only after the order check above, which needs the end as sent. "900-5000" of
                // 1000 bytes becomes 900 to 999, length 100.
                if (e >= size) e = size - 1;
                r.length = e - r.start + 1;
            }
        }
        out.ranges.push_back(r);
    }
    // One usable range is enough: "0-9,5000-" of 1000 bytes is kOk with the first alone.
    if (no_overlap && out.ranges.empty()) out.outcome = ParsedRanges::Outcome::kNoOverlap;
    return out;
}

ConditionOutcome CheckConditions(const Conditions& c, std::int64_t modified) {
    ConditionOutcome out;
    Cond ch = IfMatch(c.if_match);
    // The date is asked only when If-Match has no say; a "*" there settles the matter whatever the
    // date.
    if (ch == Cond::kNone) ch = IfUnmodifiedSince(c.if_unmodified_since, modified);
    if (ch == Cond::kFalse) {
        out.answer = ConditionOutcome::Answer::kPreconditionFailed;
        return out;
    }
    // If-None-Match, when present, overrides If-Modified-Since: a tag gives kTrue, and the file is
    // served even if its date is unchanged.
    switch (IfNoneMatch(c.if_none_match)) {
        case Cond::kFalse:
            out.answer = c.get_or_head ? ConditionOutcome::Answer::kNotModified
                                       : ConditionOutcome::Answer::kPreconditionFailed;
            return out;
        case Cond::kNone:
            // kFalse comes back for GET and HEAD only, so a 304 needs no check of the method here.
            if (IfModifiedSince(c, modified) == Cond::kFalse) {
                out.answer = ConditionOutcome::Answer::kNotModified;
                return out;
            }
            break;
        case Cond::kTrue:
            break;
    }
    out.range = c.range;
    // Dropping the range turns the answer into the whole file instead of an error. Without
    // If-Range the result is kNone and the range stays.
    if (!out.range.empty() && IfRange(c, modified) == Cond::kFalse) out.range = {};
    return out;
}

}  // namespace quodex::web
