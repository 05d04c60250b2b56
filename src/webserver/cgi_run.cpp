/*
 * Turns a portal request into a CGI run and the program's output into a response. RunCgi builds
 * the variables with CgiEnvironment, adds the run's own, reduces them with DedupEnvironment and
 * hands them with the body to util::RunProgram, which blocks until the program ends or is stopped.
 * ParseCgiResponse then reads the output, and a failure on the way becomes a bare 500. No state is
 * kept between runs.
 */
#include "webserver/cgi_run.hpp"

#include <boost/beast/core/string.hpp>

#include <cctype>
#include <charconv>
#include <map>
#include <unordered_map>

#include "util/log.hpp"
#include "util/program_run.hpp"
#include "webserver/portal_responses.hpp"

namespace quodex::web {
namespace {

std::string_view TrimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// "Accept-Language" becomes "ACCEPT_LANGUAGE"; the caller puts "HTTP_" in front.
std::string EnvName(std::string_view header) {
    std::string out;
    out.reserve(header.size());
    for (char c : header) {
        if (c == '-') {
            out.push_back('_');
        } else {
            out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

// NUL cannot travel in an environment string.
std::string EnvValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v)
        if (c != '\0') out.push_back(c);
    return out;
}

// Splits "name:8080" into "name" and "8080", and "[::1]:8080" into "::1" and "8080". Several
// colons without brackets are taken as a bare IPv6 address and returned whole, as is a bracket
// that is not closed. The views point into `host`.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return {host, ""};
        std::string_view rest = host.substr(close + 1);
        return {host.substr(1, close - 1), rest.starts_with(":") ? rest.substr(1) : std::string_view()};
    }
    std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || host.find(':') != colon) return {host, ""};
    return {host.substr(0, colon), host.substr(colon + 1)};
}

// False for an empty text, so a Host without a port falls back to 80 in CgiEnvironment.
bool IsDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The characters HTTP allows in a header name. The loop takes unsigned char because isalnum is
// undefined for negative values.
bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool ok = std::isalnum(c) ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Control characters (a bare carriage return above all) would let a script split the answer.
bool IsFieldValue(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Headers that belong to one connection or to the framing of the body. A length or encoding from
// the script could contradict what the server really sends.
bool IsFramingHeader(std::string_view name) {
    for (std::string_view h : {"Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length", "Upgrade",
                               "Proxy-Connection", "TE", "Trailer"}) {
        if (boost::beast::iequals(name, h)) return true;
    }
    return false;
}

}  // namespace

// An absent header and one with an empty value look the same to the caller.
std::string CgiResponse::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (boost::beast::iequals(k, name)) return v;
    return "";
}

std::vector<std::string> CgiEnvironment(const PortalRequest& req, std::string_view search_path) {
    auto [host_name, host_port] = SplitHostPort(req.host);
    std::string uri = EscapeUrlPath(req.path);
    if (!req.raw_query.empty()) uri += "?" + req.raw_query;

    std::vector<std::string> env = {
        "SERVER_SOFTWARE=OSTREL-Kivo",
        "SERVER_PROTOCOL=" + req.proto,
        "HTTP_HOST=" + EnvValue(req.host),
        "GATEWAY_INTERFACE=CGI/1.1",
        "REQUEST_METHOD=" + req.method,
        "QUERY_STRING=" + EnvValue(req.raw_query),
        "REQUEST_URI=" + EnvValue(uri),
        "PATH_INFO=",
        "SCRIPT_NAME=" + EnvValue(req.path),
        "SERVER_PORT=" + std::string(IsDigits(host_port) ? host_port : "80"),
        "REMOTE_ADDR=" + req.remote_ip,
        "REMOTE_HOST=" + req.remote_ip,
        "REMOTE_PORT=" + std::to_string(req.remote_port),
        "SERVER_NAME=" + EnvValue(host_name),
    };

    // Repeated headers are joined as HTTP folds them; cookies with their own separator.
    std::vector<std::string> order;
    // The hash map has no order of its own, so `order` remembers where each name first appeared.
    // Names that differ only in case, or in '-' against '_', share one key.
    std::unordered_map<std::string, std::string> joined;
    for (const auto& [name, value] : req.headers) {
        std::string key = EnvName(name);
        // HTTP_HOST is set above from the request itself.
        if (key == "HOST" || key == "PROXY") continue;
        // try_emplace leaves an existing value alone, and the repeat is appended: "a" and "b"
        // become "a, b", while the cookies "x=1" and "y=2" become "x=1; y=2".
        auto [it, fresh] = joined.try_emplace(key, EnvValue(value));
        if (fresh) {
            order.push_back(key);
        } else {
            it->second.append(key == "COOKIE" ? "; " : ", ").append(EnvValue(value));
        }
    }
    for (const auto& key : order) env.push_back("HTTP_" + key + "=" + joined[key]);

    // Counted from the body that is fed to the program, not taken from the client's header;
    // without a body the variable is left out.
    if (!req.body.empty()) env.push_back("CONTENT_LENGTH=" + std::to_string(req.body.size()));
    if (std::string type = req.Header("Content-Type"); !type.empty())
        env.push_back("CONTENT_TYPE=" + EnvValue(type));
    env.push_back("PATH=" + std::string(search_path));
    return env;
}

// {"A=1", "B=2", "A=3"} gives {"A=3", "B=2"}: `where` maps each name to its index in `out`, and a
// repeat overwrites that place.
std::vector<std::string> DedupEnvironment(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    std::map<std::string, std::size_t, std::less<>> where;
    for (const auto& kv : env) {
        // An entry without '=' counts as a name as a whole.
        std::string name = kv.substr(0, kv.find('='));
        auto it = where.find(name);
        if (it == where.end()) {
            where.emplace(name, out.size());
            out.push_back(kv);
        } else {
            out[it->second] = kv;
        }
    }
    return out;
}

Result<CgiResponse> ParseCgiResponse(std::string_view output) {
    CgiResponse res;
    int status = 0;
    std::size_t header_lines = 0;
    bool blank_line = false;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t nl = output.find('\n', pos);
        std::string_view line =
            output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Moves past the line before it is examined, so after the blank line `pos` is where the
        // body starts. A last line without a line feed moves it to the end of the output.
        pos = nl == std::string_view::npos ? output.size() : nl + 1;
        // Lines may end in a line feed alone or in CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            blank_line = true;
            break;
        }
        // Counted before any check, so a dropped line still counts as a header line.
        ++header_lines;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            log::Printf("(ParseCgiResponse) header line without a colon: {}", line);
            continue;
        }
        std::string_view name = TrimSpace(line.substr(0, colon));
        std::string_view value = TrimSpace(line.substr(colon + 1));
        if (boost::beast::iequals(name, "Status")) {
            int code = 0;
            // The length test comes first because from_chars is given exactly three characters.
            // "404 Not Found" gives 404; "20x" stops early at the x and "99" is too short, and
            // both fail the whole response. A later Status replaces an earlier one.
            auto [p, ec] = value.size() >= 3
                               ? std::from_chars(value.data(), value.data() + 3, code)
                               : std::from_chars_result{value.data(), std::errc::invalid_argument};
            if (ec != std::errc() || p != value.data() + 3 || code < 100 || code > 999) {
                return Error::New("(ParseCgiResponse) bad status: " + std::string(value));
            }
            status = code;
            continue;
        }
        // Only this line is lost; the rest of the answer still goes through. The log gets the
        // name, not the value.
        if (!IsToken(name) || !IsFieldValue(value)) {
            log::Printf("(ParseCgiResponse) header line refused: {}", name);
            continue;
        }
        if (IsFramingHeader(name)) continue;
        res.headers.emplace_back(std::string(name), std::string(value));
    }
    // Output that ends before a blank line is refused even if its headers were good.
    if (header_lines == 0 || !blank_line) return Error::New("(ParseCgiResponse) no headers");
    // Must come before the Content-Type test: a redirect gets its 302 here and so needs no
    // Content-Type. An explicit Status excuses it in the same way.
    if (status == 0 && !res.Header("Location").empty()) status = 302;
    if (status == 0 && res.Header("Content-Type").empty()) {
        return Error::New("(ParseCgiResponse) missing required Content-Type in headers");
    }
    res.status = status == 0 ? 200 : status;
    res.body = std::string(output.substr(pos));
    return res;
}

CgiResponse RunCgi(const PortalRequest& req, const CgiRun& run) {
    std::vector<std::string> env = CgiEnvironment(req, run.search_path);
    env.insert(env.end(), run.run_env.begin(), run.run_env.end());

    util::ProgramRun program;
    // No arguments are set: the program learns of the request from its environment and standard
    // input alone.
    program.program = run.interpreter;
    program.env = DedupEnvironment(env);
    program.working_dir = run.working_dir;
    program.input = req.body;
    program.time_limit = run.time_limit;
    program.output_limit = run.output_limit;
    // What the script writes to standard error ends up on the server's own.
    program.inherit_stderr = true;
    auto out = util::RunProgram(program);

    // The answer for each failure below: status 500, no headers, no body. The cause goes to the
    // log only.
    CgiResponse failed;
    failed.status = 500;
    // A script that ends with an error status may still have answered (PHP does so on fatal
    // errors); its answer is passed on. Without an answer, the run failed.
    if (out.err && (out.value.exit_status < 0 || out.value.out.empty())) {
        log::Printf("(RunCgi) {}", out.err.text());
        return failed;
    }
    auto parsed = ParseCgiResponse(out.value.out);
    if (!parsed.ok()) {
        log::Line(parsed.err.text());
        return failed;
    }
    return std::move(parsed.value);
}

}  // namespace quodex::web
