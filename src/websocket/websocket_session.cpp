#include "websocket/websocket_session.hpp"

#include "webserver/tls_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <utility>

namespace quodex::websocket {
namespace {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

std::string JoinedCookies(const web::HttpContext::Request& req) {
    std::string out;
    auto [it, end] = req.equal_range(beast::http::field::cookie);
    for (; it != end; ++it) {
        if (!out.empty()) out.append("; ");
        out.append(it->value());
    }
    return out;
}

bool IsCallList(std::string_view frame) {
    return frame.starts_with(R"({"MessageType":"ChannelsSummary",)");
}

// `Stream` is beast::tcp_stream, or the TLS stream of a WSS connection.
template <class Stream>
class Session final : public WebsocketSession, public std::enable_shared_from_this<Session<Stream>> {
  public:
    Session(Stream stream, web::HttpContext::TakenStream taken, SessionHandler& handler, const SessionLimits& limits)
        : tls_context_(taken.tls ? taken.tls->context : nullptr),
          ws_(std::move(stream)),
          place_(std::move(taken.place)),
          request_(std::move(taken.request)),
          origin_(request_[beast::http::field::origin]),
          cookies_(JoinedCookies(request_)),
          target_(request_.target()),
          handler_(handler),
          limits_(limits) {}

    void Start() {
        ws::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limits_.handshake_timeout;
        timeouts.idle_timeout = limits_.idle_timeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(limits_.message_max);
        ws_.text(true);
        ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) {
                self->End();
                return;
            }
            self->open_ = true;
            self->handler_.OnAccepted(self);
        });
    }

    const std::string& origin() const override { return origin_; }
    const std::string& cookies() const override { return cookies_; }
    const std::string& target() const override { return target_; }

    void Write(updates::Message frame) override {
        if (!frame) return;
        boost::asio::post(ws_.get_executor(),
                          [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
                              self->Enqueue(std::move(frame));
                          });
    }

    void ReadNext() override {
        boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->StartRead(); });
    }

    void Close() override {
        boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
            if (self->closing_ || self->ended_) return;
            self->closing_ = true;
            if (!self->writing_) self->StartClose();
        });
    }

  private:
    void Enqueue(updates::Message frame) {
        if (!open_ || closing_ || ended_) return;
        if (outbox_.size() >= limits_.outbox_frames || outbox_bytes_ + frame->size() > limits_.outbox_bytes) {
            // The client stopped taking its frames: it loses the connection, nobody else waits.
            Abort();
            return;
        }
        // A call list that has not started on its way is out of date once a newer one comes:
        // the newer takes its place, so a slow client catches up with the present instead of
        // working through old lists. (The frame in flight is not in the outbox.)
        if (!outbox_.empty() && IsCallList(*outbox_.back()) && IsCallList(*frame)) {
            outbox_bytes_ += frame->size();
            outbox_bytes_ -= outbox_.back()->size();
            outbox_.back() = std::move(frame);
            return;
        }
        outbox_bytes_ += frame->size();
        outbox_.push_back(std::move(frame));
        if (!writing_) WriteFront();
    }

    // The frame in flight leaves the outbox and is owned by its write until that completes, so
    // that clearing the outbox (an abort) never frees the bytes the socket is still sending.
    void WriteFront() {
        writing_ = true;
        updates::Message frame = std::move(outbox_.front());
        outbox_.pop_front();
        outbox_bytes_ -= frame->size();
        const std::string& bytes = *frame;
        ws_.async_write(boost::asio::buffer(bytes),
                        [self = this->shared_from_this(), frame = std::move(frame)](beast::error_code ec, std::size_t) {
                            self->AfterWrite(ec);
                        });
    }

    void AfterWrite(beast::error_code ec) {
        writing_ = false;
        if (aborted_) {
            // Aborted while this write was on its way: only the end is left to report.
            if (!reading_) End();
            return;
        }
        if (ec) {
            Abort();
            return;
        }
        if (!outbox_.empty()) {
            WriteFront();
        } else if (closing_) {
            StartClose();
        }
    }

    void StartClose() {
        outbox_.clear();
        outbox_bytes_ = 0;
        ws_.async_close(ws::close_code::normal, [self = this->shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            if (!self->reading_) self->End();
        });
    }

    // Drops the connection without a closing handshake; a pending read or write then fails and
    // the last of them ends the session.
    void Abort() {
        if (aborted_) return;
        aborted_ = true;
        closing_ = true;
        outbox_.clear();
        outbox_bytes_ = 0;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        if (!reading_ && !writing_) End();
    }

    void StartRead() {
        if (reading_ || ended_) return;
        if (closing_) {
            if (!writing_) End();
            return;
        }
        reading_ = true;
        ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->reading_ = false;
            if (ec) {
                self->Abort();
                // A write still on its way ends the session when it completes.
                if (!self->writing_) self->End();
                return;
            }
            if (self->ended_) return;
            std::string message = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            self->handler_.OnMessage(self, std::move(message));
        });
    }

    void End() {
        if (ended_) return;
        ended_ = true;
        handler_.OnClosed(this->shared_from_this());
    }

    // The TLS settings the connection was accepted with (none for plain connections).
    std::shared_ptr<boost::asio::ssl::context> tls_context_;
    ws::stream<Stream> ws_;
    // The connection's place under the HTTP server's caps: a WebSocket counts like any other
    // connection for as long as it lives.
    std::shared_ptr<void> place_;
    web::HttpContext::Request request_;
    const std::string origin_;
    const std::string cookies_;
    const std::string target_;
    SessionHandler& handler_;
    const SessionLimits limits_;

    beast::flat_buffer buffer_;
    std::deque<updates::Message> outbox_;
    std::size_t outbox_bytes_ = 0;
    bool open_ = false;
    bool writing_ = false;
    bool reading_ = false;
    bool closing_ = false;
    bool aborted_ = false;
    bool ended_ = false;
};

}  // namespace

std::shared_ptr<WebsocketSession> WebsocketSession::Accept(web::HttpContext::TakenStream taken,
                                                          SessionHandler& handler, const SessionLimits& limits,
                                                          bool debug, std::string remote_ip) {
    auto start = [&](auto s) {
        s->debug = debug;
        s->remote_ip = std::move(remote_ip);
        s->Start();
        return s;
    };
    if (taken.tls) {
        using TlsLayer = boost::asio::ssl::stream<beast::tcp_stream>;
        TlsLayer stream = std::move(taken.tls->stream);
        return start(std::make_shared<Session<TlsLayer>>(std::move(stream), std::move(taken), handler, limits));
    }
    beast::tcp_stream stream = std::move(taken.stream);
    return start(std::make_shared<Session<beast::tcp_stream>>(std::move(stream), std::move(taken), handler, limits));
}

}  // namespace quodex::websocket
