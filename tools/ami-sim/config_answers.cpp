/*
 * Answers the manager's configuration actions from files held in memory, where a file maps
 * categories to lists of variable and value. Answer picks the handler by action name; the handlers
 * read their arguments from the request's headers and return a finished text, an error as soon as
 * a check fails. UpdateConfig runs numbered operations through Apply on a copy and stores it only
 * at the end.
 */
#include "config_answers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "answers.hpp"

namespace amisim::config {
namespace {

std::string LowerText(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Six digits with leading zeros: "Action" and 3 give "Action-000003". Requests must number their
// headers the same way to be found.
std::string Numbered(const char* name, int n) {
    char text[32];
    std::snprintf(text, sizeof text, "%s-%06d", name, n);
    return text;
}

std::string CreateConfig(Files& files, const std::vector<Header>& headers, const std::string& id) {
    auto name = FindHeader(headers, "Filename");
    if (name.empty()) return answers::Response("Error", id, "Filename not specified");
    // open(O_CREAT | O_EXCL): an existing file is left alone and the answer is strerror(EEXIST).
    if (files.count(name) > 0) return answers::Response("Error", id, "File exists");
    // The lookup alone creates the entry, a file without categories.
    files[name];
    return answers::Response("Success", id, "New configuration file created successfully");
}

std::string GetConfig(const Files& files, const std::vector<Header>& headers, const std::string& id) {
    auto name = FindHeader(headers, "Filename");
    if (name.empty()) return answers::Response("Error", id, "Filename not specified");
    auto it = files.find(name);
    if (it == files.end()) return answers::Response("Error", id, "Config file not found");
    std::string out = "Response: Success\r\n";
    if (!id.empty()) out.append("ActionID: ").append(id).append("\r\n");
    int cat = 0;
    for (const auto& [category, lines] : it->second) {
        out.append(Numbered("Category", cat)).append(": ").append(category).append("\r\n");
        int line = 0;
        for (const auto& [var, value] : lines) {
            char prefix[40];
            // Both numbers start at 0, and the line number starts over in each category: the third
            // line of the second category is "Line-000001-000002: ".
            std::snprintf(prefix, sizeof prefix, "Line-%06d-%06d: ", cat, line++);
            out.append(prefix).append(var).append("=").append(value).append("\r\n");
        }
        ++cat;
    }
    out.append("\r\n");
    return out;
}

// Asterisk's texts for an operation that could not be applied; empty when it was.
std::string Apply(File& file, const std::vector<Header>& headers, int n) {
    // Only the operation's name is lowered; category, variable and value are used as sent. The
    // checks run from general to specific, so the first one that fails decides the text.
    auto op = LowerText(FindHeader(headers, Numbered("Action", n)));
    auto cat = FindHeader(headers, Numbered("Cat", n));
    auto var = FindHeader(headers, Numbered("Var", n));
    auto value = FindHeader(headers, Numbered("Value", n));
    if (op != "newcat" && op != "delcat" && op != "append" && op != "update" && op != "delete")
        return "Unknown action command";
    if (cat.empty()) return "Category not specified";
    auto it = file.find(cat);
    if (op == "newcat") {
        if (it != file.end()) return "Create category did not complete successfully";
        file[cat];
        return {};
    }
    if (op == "delcat") {
        if (it == file.end()) return "Delete category did not complete successfully";
        file.erase(it);
        return {};
    }
    // From here on the operation works on lines, so the category has to exist and a variable has
    // to be named. The value may be empty.
    if (it == file.end()) return "Given category does not exist";
    if (var.empty()) return "Problem with category, value, or line (if required)";
    auto& lines = it->second;
    if (op == "append") {
        // Adds a line even if the variable is there already, so one name can hold several values.
        lines.emplace_back(var, value);
    } else if (op == "update") {
        // Changes the first line with this name and leaves later ones alone, whereas delete below
        // removes every match.
        auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& kv) { return kv.first == var; });
        if (line == lines.end()) return "Update did not complete successfully";
        line->second = value;
    } else {
        auto before = lines.size();
        lines.erase(
            std::remove_if(lines.begin(), lines.end(), [&](const auto& kv) { return kv.first == var; }),
            lines.end());
        // An unchanged size means that nothing matched, which counts as a failure.
        if (lines.size() == before) return "Delete did not complete successfully";
    }
    return {};
}

std::string UpdateConfig(Files& files, const std::vector<Header>& headers, const std::string& id) {
    auto src = FindHeader(headers, "SrcFilename");
    auto dst = FindHeader(headers, "DstFilename");
    if (src.empty() || dst.empty()) return answers::Response("Error", id, "Filename not specified");
    auto it = files.find(src);
    if (it == files.end()) return answers::Response("Error", id, "Config file not found");
    // Applied to a copy: the file changes only when every operation could be applied.
    File work = it->second;
    // The operations run in number order and end at the first number missing.
    for (int n = 0; n < 100000 && !FindHeader(headers, Numbered("Action", n)).empty(); ++n) {
        if (auto failure = Apply(work, headers, n); !failure.empty())
            return answers::Response("Error", id, failure);
    }
    // Replaces the target or creates it. When it differs from the source, the source stays
    // unchanged.
    files[dst] = std::move(work);
    return answers::Response("Success", id, "");
}

}  // namespace

// The action has to come in lower case, as the comparison is exact. An empty result means that the
// action is not one of these three.
std::string Answer(Files& files, const std::string& action, const std::vector<Header>& headers,
                   const std::string& id) {
    if (action == "createconfig") return CreateConfig(files, headers, id);
    if (action == "getconfig") return GetConfig(files, headers, id);
    if (action == "updateconfig") return UpdateConfig(files, headers, id);
    return {};
}

}  // namespace amisim::config
