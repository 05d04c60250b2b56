#pragma once
// A small synchronous HTTP/1.1 client for tests, talking to 127.0.0.1. Every wait has a
// timeout, so a server that hangs fails the test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quodex::testing {

struct HttpReply {
    int status = 0;  // 0: no reply, see error
    // Lower-case names; a header sent several times (Set-Cookie) has its values joined by "\n".
    std::map<std::string, std::string> headers;
    std::string body;
    std::string error;  // connection or protocol failure
};

using HttpHeaders = std::map<std::string, std::string>;

constexpr std::chrono::milliseconds kHttpClientTimeout{10000};

// One request on a new connection. `local_bind_address` picks the client's address (any of
// 127.0.0.0/8 is loopback on Linux).
HttpReply HttpGet(std::uint16_t port, const std::string& target, const HttpHeaders& headers = {},
                  const std::string& method = "GET", const std::string& body = "",
                  const std::string& local_bind_address = "");

// A kept-alive connection for several requests in a row.
class HttpClientConnection {
public:
    explicit HttpClientConnection(std::uint16_t port, const std::string& local_bind_address = "");
    ~HttpClientConnection();
    HttpClientConnection(const HttpClientConnection&) = delete;
    HttpClientConnection& operator=(const HttpClientConnection&) = delete;

    // Empty when connected.
    const std::string& connect_error() const;
    HttpReply Request(const std::string& target, const HttpHeaders& headers = {},
                      const std::string& method = "GET", const std::string& body = "");
    // True when the server closes the connection within `timeout` (nothing else arrives).
    bool WaitForClose(std::chrono::milliseconds timeout = kHttpClientTimeout);
    std::uint16_t local_port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes `bytes` as they are on a new connection and returns everything the server sends until
// it closes the connection (or `timeout` passes).
std::string RawExchange(std::uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds timeout = kHttpClientTimeout);

}  // namespace quodex::testing
