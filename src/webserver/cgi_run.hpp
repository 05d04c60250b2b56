#pragma once
// CGI/1.1 (RFC 3875) runs of an interpreter: the environment built from a request, the run
// itself (blocking: call it on a blocking executor), and the reading of the program's answer.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "webserver/portal_request.hpp"

namespace quodex::web {

struct CgiResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // as the program wrote them
    std::string body;

    // The first value of header `name` (any case); "" when absent.
    std::string Header(std::string_view name) const;
};

struct CgiRun {
    std::string interpreter;
    std::string working_dir;
    // Appended after the request's variables; a name given twice keeps its last value, so these
    // can never be replaced by what a client sends.
    std::vector<std::string> run_env;
    std::string search_path;  // PATH of the program
    std::chrono::milliseconds time_limit{60000};
    std::size_t output_limit = 64u << 20;
};

// The request's variables: server, request line, remote end, its headers as HTTP_*, content
// length and type, PATH. SCRIPT_NAME is the request path and PATH_INFO is empty. A "Proxy"
// header is left out: as HTTP_PROXY it would redirect the scripts' own outgoing requests.
std::vector<std::string> CgiEnvironment(const PortalRequest& req, std::string_view search_path);

// `env` with every name kept once, at its first place, with its last value.
std::vector<std::string> DedupEnvironment(const std::vector<std::string>& env);

// The program's output as a CGI response: header lines up to a blank line, the status from a
// "Status" header, 302 for a bare "Location", otherwise 200 (which needs a Content-Type).
// Headers that describe the connection or the body's framing are dropped: the server sets them.
Result<CgiResponse> ParseCgiResponse(std::string_view output);

// Runs the interpreter for `req` and reads its answer. A program that cannot be started, fails
// without an answer, runs out of time or answers nonsense gives a 500 (and a log line).
CgiResponse RunCgi(const PortalRequest& req, const CgiRun& run);

}  // namespace quodex::web
