#pragma once
// The session over a byte stream (plain TCP, or TLS over it): the frames are this code's own, so
// that a broadcast's frame, built once, goes out as it is on every connection. Everything runs on
// the stream's executor (the connection's strand).
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"
#include "websocket/frame.hpp"
#include "websocket/handshake.hpp"
#include "websocket/message_reader.hpp"
#include "websocket/websocket_session.hpp"

namespace quodex::websocket {
namespace detail {

std::string JoinedCookies(const web::HttpContext::Request& req);
// Counters for sessions made without an endpoint's (tests).
WebsocketStats& SpareStats();

template <class Stream>
class StreamSession final : public WebsocketSession,
                            public std::enable_shared_from_this<StreamSession<Stream>> {
  public:
    StreamSession(Stream stream, web::HttpContext::Request request, std::shared_ptr<void> place,
                  SessionHandler& handler, const SessionLimits& limits, WebsocketStats& stats)
        : stream_(std::move(stream)),
          timer_(stream_.get_executor()),
          place_(std::move(place)),
          request_(std::make_unique<web::HttpContext::Request>(std::move(request))),
          origin_((*request_)[boost::beast::http::field::origin]),
          cookies_(JoinedCookies(*request_)),
          target_(request_->target()),
          handler_(handler),
          limits_(limits),
          stats_(stats),
          reader_(limits.message_max, false, false) {}

    void Start() {
        auto answer = AnswerUpgrade(*request_);
        request_.reset();
        if (answer.deflate) {
            deflate_ = true;
            reader_ = MessageReader(limits_.message_max, true, !answer.deflate->client_no_context_takeover);
        }
        boost::asio::post(stream_.get_executor(),
                          [self = this->shared_from_this(), answer = std::move(answer)]() mutable {
                              self->WriteHandshake(std::move(answer));
                          });
    }

    const std::string& origin() const override { return origin_; }
    const std::string& cookies() const override { return cookies_; }
    const std::string& target() const override { return target_; }
    bool deflate() const override { return deflate_; }

    void Write(updates::Message message) override {
        if (!message) return;
        WriteShared(FrameFor(message, deflate_));
    }

    void WriteShared(std::shared_ptr<const SharedFrame> frame) override {
        if (!frame) return;
        std::string_view bytes = deflate_ && !frame->deflated.empty() ? frame->deflated : frame->plain;
        Out out{frame, bytes, frame->call_list, false};
        boost::asio::post(stream_.get_executor(),
                          [self = this->shared_from_this(), out = std::move(out)]() mutable {
                              self->Enqueue(std::move(out));
                          });
    }

    void ReadNext() override {
        boost::asio::post(stream_.get_executor(),
                          [self = this->shared_from_this()] { self->AskForMessage(); });
    }

    void Close() override {
        boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->closing_ || self->socket_closed_) return;
            self->closing_ = true;
            self->pending_.reset();
            // Before the upgrade is answered there is nothing to close with a frame yet.
            if (self->open_) self->SendClose(close_code::kNormal);
        });
    }

  private:
    // One frame waiting or on its way; `keep` owns the bytes.
    struct Out {
        std::shared_ptr<const void> keep;
        std::string_view bytes;
        bool call_list = false;
        bool close = false;
    };
    // Frames written together in one gathered write.
    static constexpr std::size_t kGather = 16;
    static constexpr std::size_t kReadChunk = 512;
    static constexpr int kSendBuffer = 64 * 1024;  // the kernel doubles it

    void WriteHandshake(HandshakeAnswer answer) {
        accepted_ = answer.accepted;
        auto response = std::make_shared<const std::string>(std::move(answer.response));
        ArmTimer(limits_.handshake_timeout);
        writing_ = true;
        boost::asio::async_write(stream_, boost::asio::buffer(*response),
                                 [self = this->shared_from_this(), response](
                                     boost::beast::error_code ec, std::size_t) { self->AfterHandshake(ec); });
    }

    void AfterHandshake(boost::beast::error_code ec) {
        writing_ = false;
        if (ec || !accepted_ || socket_closed_) {
            CloseSocket();
            MaybeEnd();
            return;
        }
        open_ = true;
        // What the kernel holds for a client is past replacing: a small send buffer keeps the
        // backlog of a slow client in the outbox, where a newer call list takes an older one's
        // place, instead of megabytes of old lists queued in the socket.
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(stream_).socket().set_option(
            boost::asio::socket_base::send_buffer_size(kSendBuffer), ignored);
        ++stats_.sessions_open;
        if (deflate_) ++stats_.deflate_sessions;
        if (debug)
            metrics::Process().DebugConsoleOpened();
        else
            metrics::Process().WebsocketClientOpened();
        ArmTimer(IdleTick());
        ReadMore();
        if (closing_) SendClose(close_code::kNormal);
        handler_.OnAccepted(this->shared_from_this());
    }

    std::chrono::steady_clock::duration IdleTick() const {
        return std::max<std::chrono::steady_clock::duration>(
            std::chrono::duration_cast<std::chrono::milliseconds>(limits_.idle_timeout) / 2,
            std::chrono::milliseconds(1));
    }

    // ---- writing

    void Enqueue(Out out) {
        if (!open_ || closing_ || socket_closed_) return;
        if (outbox_.size() >= limits_.outbox_frames ||
            outbox_bytes_ + out.bytes.size() > limits_.outbox_bytes) {
            // The client stopped taking its frames: it loses the connection, nobody else waits.
            ++stats_.closed_for_overflow;
            metrics::Process().ClosedForOverflow();
            Abort();
            return;
        }
        // A call list that has not started on its way is out of date once a newer one comes:
        // the newer takes its place, so a slow client catches up with the present instead of
        // working through old lists. (The frames in flight are not in the outbox.)
        if (out.call_list && !outbox_.empty() && outbox_.back().call_list) {
            outbox_bytes_ -= outbox_.back().bytes.size();
            outbox_bytes_ += out.bytes.size();
            outbox_.back() = std::move(out);
            return;
        }
        outbox_bytes_ += out.bytes.size();
        outbox_.push_back(std::move(out));
        if (!writing_) Flush();
    }

    // A ping or pong of our own.
    void QueueControl(Opcode op, std::string_view payload) {
        if (socket_closed_ || close_sent_) return;
        if (outbox_.size() >= limits_.outbox_frames) {
            Abort();
            return;
        }
        auto bytes = std::make_shared<const std::string>(BuildFrame(op, payload));
        outbox_bytes_ += bytes->size();
        outbox_.push_back(Out{bytes, *bytes, false, false});
        if (!writing_) Flush();
    }

    // Queues the close frame behind what is already queued; nothing is queued after it.
    void SendClose(std::uint16_t code) {
        if (close_sent_ || socket_closed_) return;
        close_sent_ = true;
        closing_ = true;
        auto bytes = std::make_shared<const std::string>(CloseFrame(code));
        outbox_bytes_ += bytes->size();
        outbox_.push_back(Out{bytes, *bytes, false, true});
        if (!writing_) Flush();
    }

    // The frames in flight leave the outbox and are owned by their write until it completes, so
    // that clearing the outbox (an abort) never frees the bytes the socket is still sending.
    void Flush() {
        for (;;) {
            writing_ = true;
            inflight_.clear();
            buffers_.clear();
            while (!outbox_.empty() && inflight_.size() < kGather) {
                Out& o = outbox_.front();
                outbox_bytes_ -= o.bytes.size();
                buffers_.emplace_back(o.bytes.data(), o.bytes.size());
                inflight_.push_back(std::move(o));
                outbox_.pop_front();
            }
            std::size_t sent_at_once = 0;
            if (WriteAtOnce(sent_at_once)) {
                if (outbox_.empty()) return;
                continue;
            }
            boost::asio::async_write(stream_, buffers_,
                                     [self = this->shared_from_this(), sent_at_once](boost::beast::error_code ec,
                                                                                     std::size_t bytes) {
                                         self->AfterWrite(ec, sent_at_once + bytes);
                                     });
            return;
        }
    }

    // Plain TCP: the batch is offered to the kernel at once, without waiting. A client that keeps
    // up takes it whole, and the write is done here, without a round through the reactor and the
    // executor for each connection of a broadcast. True when it was; otherwise `sent` bytes went
    // out (they are dropped from the buffers) and the rest goes the asynchronous way, which also
    // meets any error and takes the close frame (whose completion starts the closing).
    bool WriteAtOnce(std::size_t& sent) {
        sent = 0;
        if constexpr (!std::is_same_v<Stream, boost::beast::tcp_stream>) {
            return false;
        } else {
            for (const auto& o : inflight_)
                if (o.close) return false;
            auto& socket = stream_.socket();
            boost::system::error_code ec;
            // Only the synchronous calls below see this; asynchronous operations never block anyway.
            if (!socket.non_blocking()) socket.non_blocking(true, ec);
            if (ec) return false;
            const std::size_t n = socket.write_some(buffers_, ec);
            if (ec) return false;  // would block, or an error the asynchronous write reports
            if (n == boost::asio::buffer_size(buffers_)) {
                writing_ = false;
                stats_.frames_sent += inflight_.size();
                metrics::Process().FramesSent(inflight_.size());
                stats_.bytes_sent += n;
                inflight_.clear();
                return true;
            }
            sent = n;
            std::size_t drop = n;
            auto first = buffers_.begin();
            while (drop > 0 && drop >= first->size()) {
                drop -= first->size();
                ++first;
            }
            buffers_.erase(buffers_.begin(), first);
            if (drop > 0) buffers_.front() += drop;
            return false;
        }
    }

    void AfterWrite(boost::beast::error_code ec, std::size_t bytes) {
        writing_ = false;
        bool close_written = false;
        if (!ec) {
            stats_.frames_sent += inflight_.size();
            metrics::Process().FramesSent(inflight_.size());
            stats_.bytes_sent += bytes;
            for (const auto& o : inflight_) close_written = close_written || o.close;
        }
        inflight_.clear();
        if (socket_closed_) {
            MaybeEnd();
            return;
        }
        if (ec) {
            Abort();
            return;
        }
        if (close_written) {
            close_written_ = true;
            AfterCloseSent();
            return;
        }
        if (!outbox_.empty()) Flush();
    }

    // Our close frame is out. A client that already sent its own is done; otherwise its answer
    // (or the end of its stream) is awaited for a while, reading and dropping anything else.
    void AfterCloseSent() {
        if (close_received_) {
            CloseSocket();
            MaybeEnd();
            return;
        }
        draining_ = true;
        pending_.reset();
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(stream_).socket().shutdown(boost::asio::socket_base::shutdown_send,
                                                                  ignored);
        // A client that broke the protocol is not waited for long: its answer cannot be read anyway.
        auto wait = std::chrono::steady_clock::duration(limits_.handshake_timeout);
        if (read_done_) wait = std::min<std::chrono::steady_clock::duration>(wait, std::chrono::seconds(1));
        ArmTimer(wait);
        ReadMore();
    }

    // ---- reading

    void AskForMessage() {
        if (socket_closed_ || closing_) return;
        if (!pending_) {
            want_message_ = true;
            return;
        }
        std::string message = std::move(*pending_);
        pending_.reset();
        Process();  // frames already buffered behind it, then reading resumes
        if (!socket_closed_) handler_.OnMessage(this->shared_from_this(), std::move(message));
    }

    void ReadMore() {
        if (reading_ || socket_closed_) return;
        if (!draining_ && (read_done_ || pending_)) return;  // a message waits to be asked for
        std::size_t want = std::max(need_, rlen_ + kReadChunk / 2);
        if (rcap_ < want) {
            std::size_t cap = std::max(want, kReadChunk);
            auto bigger = std::make_unique<char[]>(cap);
            if (rlen_ > 0) std::memcpy(bigger.get(), rbuf_.get(), rlen_);
            rbuf_ = std::move(bigger);
            rcap_ = cap;
        }
        reading_ = true;
        stream_.async_read_some(boost::asio::buffer(rbuf_.get() + rlen_, rcap_ - rlen_),
                                [self = this->shared_from_this()](boost::beast::error_code ec,
                                                                  std::size_t n) { self->OnRead(ec, n); });
    }

    void OnRead(boost::beast::error_code ec, std::size_t n) {
        reading_ = false;
        if (socket_closed_) {
            MaybeEnd();
            return;
        }
        if (ec) {
            if (draining_) {
                CloseSocket();
                MaybeEnd();
            } else {
                Abort();
            }
            return;
        }
        activity_ = true;
        if (draining_ && read_done_) {
            rlen_ = 0;  // the client broke the protocol: only the end of its stream matters
            ReadMore();
            return;
        }
        rlen_ += n;
        Process();
    }

    void Process() {
        std::size_t off = 0;
        need_ = 0;
        std::optional<std::string> deliver;
        while (!socket_closed_ && !read_done_ && (draining_ || !pending_)) {
            std::size_t used = 0;
            ReadEvent ev = reader_.Next(rbuf_.get() + off, rlen_ - off, used);
            off += used;
            if (ev.kind == ReadEvent::kNeedMore) {
                need_ = ev.need;
                break;
            }
            switch (ev.kind) {
                case ReadEvent::kNeedMore:
                case ReadEvent::kFrame:
                case ReadEvent::kPong:
                    break;
                case ReadEvent::kMessage:
                    if (closing_) break;  // nobody will carry it out
                    if (want_message_ && !deliver) {
                        want_message_ = false;
                        deliver = std::move(ev.payload);
                    } else {
                        pending_ = std::move(ev.payload);
                    }
                    break;
                case ReadEvent::kPing:
                    QueueControl(Opcode::kPong, ev.payload);
                    break;
                case ReadEvent::kClose:
                    close_received_ = true;
                    read_done_ = true;
                    pending_.reset();
                    if (close_written_ || draining_) {
                        CloseSocket();
                    } else if (!close_sent_) {
                        // The client is leaving: what it has not been sent yet is of no use.
                        outbox_.clear();
                        outbox_bytes_ = 0;
                        SendClose(ev.code == close_code::kNone ? close_code::kNormal : ev.code);
                    }
                    break;
                case ReadEvent::kFail:
                    read_done_ = true;
                    pending_.reset();
                    ++stats_.closed_for_protocol;
                    if (close_sent_) {
                        CloseSocket();
                    } else {
                        outbox_.clear();
                        outbox_bytes_ = 0;
                        SendClose(ev.code);
                    }
                    break;
            }
        }
        if (!socket_closed_) {
            if (off > 0) {
                std::memmove(rbuf_.get(), rbuf_.get() + off, rlen_ - off);
                rlen_ -= off;
            }
            // A long message's buffer is given back once it has been taken.
            if (rlen_ == 0 && rcap_ > 4 * kReadChunk) {
                rbuf_.reset();
                rcap_ = 0;
            }
            reader_.Trim();
            ReadMore();
        }
        MaybeEnd();
        if (deliver && !socket_closed_) handler_.OnMessage(this->shared_from_this(), std::move(*deliver));
    }

    // ---- time

    void ArmTimer(std::chrono::steady_clock::duration after) {
        const std::uint64_t generation = ++timer_generation_;
        timer_.expires_after(after);
        timer_.async_wait([self = this->shared_from_this(), generation](boost::beast::error_code ec) {
            if (ec || generation != self->timer_generation_) return;
            self->OnTimer();
        });
    }

    void OnTimer() {
        if (socket_closed_) return;
        if (!open_ || draining_) {
            // The upgrade or the closing handshake took too long.
            Abort();
            return;
        }
        if (activity_) {
            activity_ = false;
            ping_sent_ = false;
        } else if (!ping_sent_) {
            ping_sent_ = true;
            QueueControl(Opcode::kPing, {});
        } else {
            // Nothing from the client for a whole idle period, not even the answer to a ping.
            Abort();
            return;
        }
        ArmTimer(IdleTick());
    }

    // ---- the end

    void CloseSocket() {
        if (socket_closed_) return;
        socket_closed_ = true;
        ++timer_generation_;
        timer_.cancel();
        boost::beast::error_code ignored;
        auto& socket = boost::beast::get_lowest_layer(stream_).socket();
        socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Drops the connection without a closing handshake; a pending read or write then fails and
    // the last of them ends the session.
    void Abort() {
        closing_ = true;
        outbox_.clear();
        outbox_bytes_ = 0;
        pending_.reset();
        CloseSocket();
        MaybeEnd();
    }

    void MaybeEnd() {
        if (ended_ || !socket_closed_ || reading_ || writing_) return;
        ended_ = true;
        outbox_.clear();
        outbox_bytes_ = 0;
        rbuf_.reset();
        rcap_ = rlen_ = 0;
        if (open_) {
            --stats_.sessions_open;
            if (deflate_) --stats_.deflate_sessions;
            if (debug)
                metrics::Process().DebugConsoleClosed();
            else
                metrics::Process().WebsocketClientClosed();
        }
        handler_.OnClosed(this->shared_from_this());
    }

    Stream stream_;
    boost::asio::steady_timer timer_;
    // The connection's place under the HTTP server's caps: a WebSocket counts like any other
    // connection for as long as it lives.
    std::shared_ptr<void> place_;
    std::unique_ptr<web::HttpContext::Request> request_;  // until the upgrade is answered
    const std::string origin_;
    const std::string cookies_;
    const std::string target_;
    SessionHandler& handler_;
    const SessionLimits limits_;
    WebsocketStats& stats_;
    bool deflate_ = false;  // fixed before the handshake is answered

    MessageReader reader_;
    std::unique_ptr<char[]> rbuf_;
    std::size_t rcap_ = 0;
    std::size_t rlen_ = 0;
    std::size_t need_ = 0;
    std::optional<std::string> pending_;  // a whole message nobody asked for yet

    std::deque<Out> outbox_;
    std::size_t outbox_bytes_ = 0;
    std::vector<Out> inflight_;
    std::vector<boost::asio::const_buffer> buffers_;

    std::uint64_t timer_generation_ = 0;
    bool accepted_ = false;
    bool open_ = false;
    bool want_message_ = false;
    bool writing_ = false;
    bool reading_ = false;
    bool closing_ = false;        // no more frames are taken
    bool close_sent_ = false;     // our close frame is queued
    bool close_written_ = false;  // and written
    bool close_received_ = false;
    bool draining_ = false;   // waiting for the client's answer to our close
    bool read_done_ = false;  // the client closed or failed: its frames are not read any more
    bool activity_ = false;   // bytes came since the last idle tick
    bool ping_sent_ = false;
    bool socket_closed_ = false;
    bool ended_ = false;
};

}  // namespace detail

// Takes an upgraded connection over on any stream type; WebsocketSession::Accept is this for
// plain TCP.
template <class Stream>
std::shared_ptr<WebsocketSession> AcceptStream(Stream stream, web::HttpContext::Request request,
                                               std::shared_ptr<void> place, SessionHandler& handler,
                                               const SessionLimits& limits, bool debug, std::string remote_ip,
                                               WebsocketStats* stats) {
    auto s = std::make_shared<detail::StreamSession<Stream>>(std::move(stream), std::move(request),
                                                             std::move(place), handler, limits,
                                                             stats ? *stats : detail::SpareStats());
    s->debug = debug;
    s->remote_ip = std::move(remote_ip);
    s->Start();
    return s;
}

}  // namespace quodex::websocket
