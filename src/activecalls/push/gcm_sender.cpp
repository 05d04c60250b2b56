/*
 * Posts one notification per Send over HTTPS and turns the JSON answer into a GcmReply. The
 * constructor checks the URL, the key and the trust file once and leaves either complete
 * connection settings or a stored error. Send stops at that stored error; otherwise it builds the
 * request text and passes it to exchange, which opens a new connection, writes, reads and parses.
 * Send changes no member, so concurrent calls share only settings fixed at construction. Whatever
 * error exchange returns goes through WithoutKey before the caller sees it.
 */
#include "activecalls/push/gcm_sender.hpp"

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <span>

#include "tls/tls_client.hpp"

namespace quodex::push {
namespace {

namespace http = boost::beast::http;
namespace bjson = boost::json;

// The parser fails once a body exceeds this limit (1 << 20 = 1048576 bytes), so a peer cannot make
// the process buffer an endless reply.
constexpr std::size_t kMaxReplyBody = 1 << 20;
constexpr std::size_t kMaxBodyInError = 512;

template <class S>
std::string Str(const S& s) {
    return std::string(s.data(), s.size());
}

// Whatever a peer or the network reports, the key must not reach a log line.
Error WithoutKey(const Error& err, std::string_view key) {
    // An empty key would match at every position, and the loop below would insert masks without
    // end.
    if (!err || key.empty()) return err;
    std::string text = err.text();
    constexpr std::string_view kMask = "<api key>";
    bool masked = false;
    // The search resumes behind the mask just written. A key such as "key" occurs in the mask
    // itself, so searching from the same place would never finish.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + kMask.size())) {
        text.replace(at, key.size(), kMask);
        masked = true;
    }
    return masked ? Error::New(std::move(text)) : err;
}

// Boost.JSON chooses the number kind from the text: 5 is stored as int64, a value too large for
// that as uint64, and 5.0 or 1e3 as double. All three are accepted; a missing member or another
// type reads as 0.
std::int64_t IntField(const bjson::object& o, std::string_view key) {
    const bjson::value* v = o.if_contains(key);
    if (v == nullptr) return 0;
    if (const auto* i = v->if_int64()) return *i;
    if (const auto* u = v->if_uint64()) return static_cast<std::int64_t>(*u);
    if (const auto* d = v->if_double()) return static_cast<std::int64_t>(*d);
    return 0;
}

std::string StringField(const bjson::object& o, std::string_view key) {
    const bjson::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return {};
    return Str(v->get_string());
}

// The reply is kept only for the record, so fields of an unexpected type read as empty.
Result<GcmReply> ParseReply(const std::string& body) {
    boost::system::error_code ec;
    bjson::value v = bjson::parse(body, ec);
    if (ec || !v.is_object()) return Error::New("Error parsing JSON response: " + body);
    const bjson::object& o = v.get_object();
    GcmReply reply;
    reply.multicast_id = IntField(o, "multicast_id");
    reply.success = static_cast<int>(IntField(o, "success"));
    reply.failure = static_cast<int>(IntField(o, "failure"));
    reply.canonical_ids = static_cast<int>(IntField(o, "canonical_ids"));
    // Entries that are not objects are dropped, so the list can be shorter than the array in the
    // reply.
    if (const bjson::value* results = o.if_contains("results"); results != nullptr && results->is_array()) {
        for (const bjson::value& r : results->get_array()) {
            if (!r.is_object()) continue;
            const bjson::object& ro = r.get_object();
            reply.results.push_back({StringField(ro, "message_id"), StringField(ro, "registration_id"),
                                     StringField(ro, "error")});
        }
    }
    return reply;
}

bool HasControlCharacter(std::string_view s) {
    // The unsigned type matters: where plain char is signed, the bytes of non-ASCII UTF-8 text
    // would be negative and count as control characters.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

// The first failed check ends the constructor, so tls_ stays null unless every check passed. Send
// relies on this: it tests config_error_ before exchange dereferences tls_.
GcmSender::GcmSender(GcmOptions options) : options_(std::move(options)) {
    auto parsed = boost::urls::parse_uri(options_.url);
    if (!parsed) {
        // The message quotes the URL, which may itself contain the key, for instance in its query.
        config_error_ = WithoutKey(
            Error::New("(GcmSender) invalid GCM URL \"" + options_.url + "\": " + parsed.error().message()),
            options_.api_key);
        return;
    }
    const boost::urls::url_view& url = *parsed;
    if (url.scheme_id() != boost::urls::scheme::https) {
        config_error_ = Error::New(
            "(GcmSender) the GCM URL must start with https://: the API key must not travel unencrypted");
        return;
    }
    host_ = url.host_address();
    if (host_.empty()) {
        config_error_ = Error::New("(GcmSender) the GCM URL names no host");
        return;
    }
    // The key goes into a header line; a line break in it would forge further headers.
    if (HasControlCharacter(options_.api_key)) {
        config_error_ = Error::New("(GcmSender) the GCM API key contains control characters");
        return;
    }
    port_ = url.port().empty() ? "443" : Str(url.port());
    host_header_ = Str(url.encoded_host_and_port());
    target_ = Str(url.encoded_target());
    if (target_.empty()) target_ = "/";
    auto tls = tls::ClientContext::New("", "", options_.ca_file);
    if (!tls.ok()) {
        config_error_ = tls.err.Wrap("GcmSender");
        return;
    }
    tls_ = std::move(tls.value);
}

GcmSender::~GcmSender() = default;

Result<GcmReply> GcmSender::Send(std::string_view token, std::string_view payload_json) const {
    if (config_error_) return config_error_;
    boost::system::error_code ec;
    // The payload is pasted unescaped into the body, so it must be one complete JSON value. Text
    // such as {},"x":1 would otherwise add a member beside "data". Only the error code is used;
    // the parsed value is discarded.
    bjson::parse(payload_json, ec);
    if (ec) return Error::New("(GCM.Send) the notification payload is not valid JSON");
    std::string body = R"({"registration_ids":[)" + bjson::serialize(bjson::string(token)) + R"(],"data":)" +
                       std::string(payload_json) + "}";
    std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nAuthorization: key={}\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n",
        target_, host_header_, options_.api_key, body.size());
    request += body;
    Result<GcmReply> reply = exchange(request);
    // This also covers errors that quote the peer's reply, which could echo the key back.
    if (!reply.ok()) return WithoutKey(reply.err, options_.api_key);
    return reply;
}

Result<GcmReply> GcmSender::exchange(const std::string& request) const {
    // One point in time bounds all steps together: with a timeout of 10 s, a connect that takes 4
    // s leaves 6 s for writing and reading.
    auto deadline = tls::Clock::now() + options_.timeout;
    auto conn = tls::Connection::Open(*tls_, host_, port_, deadline);
    if (!conn.ok()) return conn.err.Wrap("GCM.Send");
    auto bytes = std::as_bytes(std::span(request));
    std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (Error err = conn.value->Write(out, deadline)) return err.Wrap("GCM.Send");

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBody);
    std::string pending;
    std::array<std::uint8_t, 4096> buf{};
    while (!parser.is_done()) {
        tls::ReadOutcome got = conn.value->ReadSome(buf, deadline);
        boost::beast::error_code ec;
        if (got.closed) {
            // A reply without a length ends with the connection.
            parser.put_eof(ec);
            if (ec) return Error::New("(GCM.Send) the connection closed before the reply was complete");
            break;
        }
        if (got.err) return got.err.Wrap("GCM.Send");
        pending.append(reinterpret_cast<const char*>(buf.data()), got.bytes);
        // One put may consume only part of the data, such as the header, so the rest is offered
        // again until the parser is done. On need_more the unconsumed bytes stay in pending and
        // are joined by the next read, as when a header line is split between two reads.
        while (!pending.empty() && !parser.is_done()) {
            std::size_t used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec == http::error::need_more) break;
            if (ec) return Error::New("(GCM.Send) malformed HTTP reply: " + ec.message());
            // Without progress the same bytes would be offered forever; leave and read more
            // instead.
            if (used == 0) break;
        }
    }
    conn.value->Close();

    const auto& res = parser.get();
    unsigned status = res.result_int();
    // Redirects are not followed: a 302 is reported as an error like any other status outside 200
    // to 299.
    if (status < 200 || status > 299) {
        std::string_view shown(res.body());
        return Error::New(fmt::format("(GCM.Send) the GCM service answered with HTTP status {}: {}", status,
                                      shown.substr(0, kMaxBodyInError)));
    }
    return ParseReply(res.body());
}

}  // namespace quodex::push
