#pragma once
// One SQL statement collected for a call's detail records: the text holds "?" placeholders and
// the values are bound to them in order, never written into the text.
#include <string>
#include <variant>
#include <vector>

namespace quodex::model {

// std::monostate stands for SQL NULL.
using SqlValue = std::variant<std::monostate, std::string, long long>;

struct SqlStmt {
    std::string text;
    std::vector<SqlValue> values;

    friend bool operator==(const SqlStmt&, const SqlStmt&) = default;
};

}  // namespace quodex::model
