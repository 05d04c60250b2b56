#pragma once
// Runs an external program (php-cgi, sqlite3) to completion: no shell, an explicit environment
// and working folder, its standard input fed from memory, its standard output collected, and a
// time limit after which the program and everything it started are killed. The call blocks, so
// it belongs on a blocking executor, never on an I/O thread.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace quodex::util {

struct ProgramRun {
    std::string program;            // a path; the search path is not consulted
    std::vector<std::string> args;  // argv[1..]
    std::vector<std::string> env;   // "NAME=value" each; nothing is inherited
    std::string working_dir;        // empty: the server's own
    std::string input;              // standard input; closed after it
    std::chrono::milliseconds time_limit{60000};
    std::size_t output_limit = 64u << 20;  // bytes of standard output kept at most
    bool inherit_stderr = false;           // false: the program's standard error is discarded
};

struct ProgramOutput {
    std::string out;
    int exit_status = -1;  // -1: ended by a signal, or not waited for
};

// The output is returned also when the program failed (the error then says how: "exit status 2",
// "signal: killed", the time limit or the output limit), so that callers that must pass on what
// a failing program printed can do so. A program that cannot be started gives only an error.
Result<ProgramOutput> RunProgram(const ProgramRun& run);

// The first executable file named `name` in the colon-separated `search_path` (an empty element
// stands for the current folder, as the shell has it); "" when there is none.
std::string FindInPath(const std::string& name, const std::string& search_path);

}  // namespace quodex::util
