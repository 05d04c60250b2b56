#pragma once
// URL query strings in the standard form encoding ("a=1&b=x+y"), keys kept in byte order so
// that encoding a parsed query gives one canonical text.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quodex::form {

// Each key with its values in the order they appeared.
using Values = std::map<std::string, std::vector<std::string>>;

// Blank becomes "+"; letters, digits and "-_.~" stay; every other byte becomes %XX.
std::string QueryEscape(std::string_view s);
// "+" becomes a blank, %XX its byte; a malformed escape is an error.
Result<std::string> QueryUnescape(std::string_view s);

// Pairs are separated by "&"; a pair without "=" has an empty value; a pair with a malformed
// escape is left out.
Values ParseQuery(std::string_view query);
// "k=v" pairs joined by "&", keys ascending; a key with several values repeats in value order.
std::string Encode(const Values& values);

}  // namespace quodex::form
