/*
 * Handles one HTTP request per TLS connection: the handler feeds received bytes to a Beast parser
 * until the message is complete, records it, and answers from the current reply settings.
 * Recording and copying those settings happen under one lock, and the network write follows after
 * it is released. A changed setting therefore applies to requests recorded after the change, not
 * to a reply already under way.
 */
#include "support/fake_gcm_endpoint.hpp"

#include <strings.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>

namespace quodex::testing {

namespace http = boost::beast::http;

std::string GcmRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // Sizes are compared first because strncasecmp alone would accept a prefix: "Content"
        // would match "Content-Type".
        if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return {};
}

FakeGcmEndpoint::FakeGcmEndpoint(const PemPair& server_cert)
    : server_({server_cert.cert_file, server_cert.key_file, {}},
              [this](TlsServerConnection& conn) { Serve(conn); }) {}

FakeGcmEndpoint::FakeGcmEndpoint(const ThrowawayCa& ca) : FakeGcmEndpoint(ca.server()) {}

FakeGcmEndpoint::~FakeGcmEndpoint() {
    Stop();
}

void FakeGcmEndpoint::Start() {
    server_.Start();
}
void FakeGcmEndpoint::Stop() {
    server_.Stop();
}

std::string FakeGcmEndpoint::url(std::string_view path, std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

void FakeGcmEndpoint::SetReply(int status, std::string body, bool with_length) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    with_length_ = with_length;
}

void FakeGcmEndpoint::SetSilent(bool silent) {
    std::lock_guard lock(mu_);
    silent_ = silent;
}

std::vector<GcmRequest> FakeGcmEndpoint::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

bool FakeGcmEndpoint::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeGcmEndpoint::Serve(TlsServerConnection& conn) {
    http::request_parser<http::string_body> parser;
    std::string pending;
    std::array<std::uint8_t, 4096> chunk{};
    while (!parser.is_done()) {
        std::size_t n = conn.Read(chunk.data(), chunk.size());
        if (n == 0) return;
        pending.append(reinterpret_cast<const char*>(chunk.data()), n);
        boost::beast::error_code ec;
        // Without eager parsing, `put` can return once the header is done, with body bytes still
        // in `pending`, so it is called again before the next read.
        while (!pending.empty() && !parser.is_done()) {
            std::size_t used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            // Not a failure: the unused bytes stay in `pending` and are offered again together
            // with the next chunk. This test must come before the general error check.
            if (ec == http::error::need_more) break;
            // A malformed request ends the connection unrecorded. Zero progress without an error
            // would otherwise loop forever.
            if (ec || used == 0) return;
        }
    }
    const auto& req = parser.get();
    GcmRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req) rec.headers.emplace_back(field.name_string(), field.value());
    rec.body = req.body();

    int status;
    std::string body;
    bool with_length;
    bool silent;
    {
        std::lock_guard lock(mu_);
        // Recorded before any reply is written, so a client that has its answer can already find
        // its request in `requests()`.
        requests_.push_back(std::move(rec));
        status = status_;
        body = body_;
        with_length = with_length_;
        silent = silent_;
    }
    cv_.notify_all();
    if (silent) {
        // Discards further input, holding the connection open until Read returns 0.
        while (conn.Read(chunk.data(), chunk.size()) != 0) {
        }
        return;
    }
    // A status Beast does not know gets a placeholder reason, but the status line still carries
    // the number as set.
    std::string reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    // Without this header, the client has to take the end of the connection as the end of the
    // body.
    if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    conn.Write(head + "\r\n" + body);
    conn.CloseNotify();
}

}  // namespace quodex::testing
