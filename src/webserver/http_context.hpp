#pragma once
// One HTTP request in flight, as a handler sees it. Only handler implementation files include
// this header: it brings in Beast's HTTP message types.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quodex::web {

struct TlsStream;  // webserver/tls_stream.hpp

// The client of a request: the connection's peer, or the client a trusted proxy names in
// X-Forwarded-For. Everything that keys on the client's address (the loopback rule, logins,
// desk-phone sessions, logs) uses `ip` and `loopback`.
struct RemoteAddress {
    std::string ip;  // IPv4-mapped IPv6 peers are shown as plain IPv4 ("127.0.0.1")
    std::uint16_t port = 0;  // 0 when a proxy named the client
    bool loopback = false;  // 127.0.0.0/8 or ::1
    bool forwarded = false;  // named by a trusted proxy
    std::string peer_ip = {};  // the connection's own peer (the proxy when forwarded)
};

namespace detail {
// A connection handed over: a TLS one lives in `tls`, and `stream` is then a closed stream on
// the same strand.
struct ReleasedStream {
    boost::beast::tcp_stream stream;
    std::shared_ptr<TlsStream> tls;
};

// The connection's side of a request in flight; the server implements it.
class HttpConnectionLink {
public:
    virtual ~HttpConnectionLink() = default;
    // Queues the response on the connection's strand; callable from any thread.
    virtual void Deliver(boost::beast::http::message_generator response) = 0;
    virtual bool RunningOnConnectionStrand() const = 0;
    // Hands the socket over; the connection then forgets it. Only on the connection's strand.
    virtual ReleasedStream Release() = 0;
    // After Release: the connection's place under the server's connection caps, held until
    // the returned object is dropped (nullptr when the link counts no places).
    virtual std::shared_ptr<void> TakePlace() { return nullptr; }
};
}  // namespace detail

class HttpContext {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    using Status = boost::beast::http::status;

    struct TakenStream {
        boost::beast::tcp_stream stream;  // bound to the connection's strand, no timeout set
        Request request;
        // The connection's place under the server's caps on connections (in all and per
        // address): keep it as long as the stream is open, so that the connection keeps
        // counting; dropping it frees the place while the connection may live on.
        std::shared_ptr<void> place;
        // Set for a connection over TLS, after its handshake: then this is the connection, and
        // `stream` is a closed one. Its lowest layer is bound to the strand, no timeout set.
        std::shared_ptr<TlsStream> tls = nullptr;
    };

    HttpContext(Request request, std::string path, std::string query, std::string pattern,
                RemoteAddress remote, std::shared_ptr<detail::HttpConnectionLink> link, bool secure = false);
    // A request dropped without an answer gets a 500 (and a log line), so that its connection
    // does not wait forever.
    ~HttpContext();
    HttpContext(const HttpContext&) = delete;
    HttpContext& operator=(const HttpContext&) = delete;

    const Request& request() const { return request_; }
    std::string_view raw_target() const { return request_.target(); }
    // The %-decoded, clean URL path the route was matched on.
    const std::string& path() const { return path_; }
    // The raw query text after "?", still %-encoded.
    const std::string& query() const { return query_; }
    const std::string& pattern() const { return pattern_; }
    const RemoteAddress& remote() const { return remote_; }
    // The client's connection is encrypted: ours is TLS, or a trusted proxy took the request
    // over HTTPS. Cookies set in answers to such requests are marked Secure.
    bool secure() const { return secure_; }

    // Each request is answered exactly once, from any thread; a second answer, or an answer
    // after TakeStream, is a programming error (std::logic_error).
    //
    // Version and keep-alive follow the request (a handler may still force "Connection: close"),
    // Content-Length is set from the body (1xx, 204 and 304 answers lose theirs), and a HEAD
    // request gets the headers only.
    void Respond(Response response);
    // For other body types (files): the caller prepares version, keep-alive and payload size.
    void Respond(boost::beast::http::message_generator response);
    // As Respond(Response), but false instead of an error when the request is already answered.
    bool TryRespond(Response response);
    void RespondText(Status status, std::string_view content_type, std::string body);
    // Body is the status's reason phrase ("Not Found").
    void RespondStatus(Status status);
    // Location as given; GET requests also get a small HTML body with the link.
    void RespondRedirect(Status status, std::string_view location);

    // A header every answer to this request carries unless the answer sets it itself (security
    // policy, caching). Call it from the handler before anything may answer; a later call for
    // the same field replaces the value.
    void SetDefaultHeader(std::string name, std::string value);
    // Adds the default headers the response lacks; Respond(Response) does so itself, builders
    // of other message types call this before Respond(message_generator).
    template <class Fields>
    void ApplyDefaultHeaders(Fields& fields) const {
        for (const auto& [name, value] : default_headers_) {
            if (fields.find(name) == fields.end()) fields.set(name, value);
        }
    }

    // Takes the connection over (a protocol upgrade): the returned stream and request belong to
    // the caller, the server forgets the connection, and this context answers nothing more.
    // request() is moved out. Call it from the handler itself, before it returns: it must run on
    // the connection's strand (std::logic_error otherwise).
    TakenStream TakeStream();

    bool answered() const { return state_.load() != kOpen; }

private:
    enum State : int { kOpen, kAnswered, kTaken };

    bool Claim(State to);
    Response Prepare(Response response) const;
    static void MarkCookiesSecure(Response& res);

    Request request_;
    std::string path_;
    std::string query_;
    std::string pattern_;
    RemoteAddress remote_;
    std::shared_ptr<detail::HttpConnectionLink> link_;
    bool secure_ = false;
    std::vector<std::pair<std::string, std::string>> default_headers_;
    std::atomic<int> state_{kOpen};
};

}  // namespace quodex::web
