#pragma once
// The configuration-file actions as Asterisk's manager answers them: CreateConfig makes an empty
// file or says "File exists"; GetConfig lists a file's categories and lines; UpdateConfig applies
// its numbered operations all or nothing (one that fails, such as a DelCat of a category the file
// does not have, leaves the file as it was and names the failure).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "wire.hpp"

namespace amisim::config {

// A file's categories (in name order: same-named categories are not modelled) and their lines.
using File = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
using Files = std::map<std::string, File>;

// The answer to `action` ("createconfig", "getconfig", "updateconfig"), after applying it to
// `files`. Empty for any other action.
std::string Answer(Files& files, const std::string& action, const std::vector<Header>& headers,
                   const std::string& id);

}  // namespace amisim::config
