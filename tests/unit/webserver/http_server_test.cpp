/*
 * Runs a real HTTP server on a loopback port and talks to it through client connections and raw
 * sockets. The fixture registers handlers that answer at once, later, twice or not at all, starts
 * two threads on the io_context, and collects log lines. Tests call Start first, then send
 * requests and compare replies, log lines and the moment a connection closes. TearDown stops the
 * server and expects both threads to run out of work by themselves. State shared between handlers,
 * worker threads and the test is guarded by one mutex or is atomic.
 */
#include "webserver/http_server.hpp"

#include "support/http_client.hpp"
#include "util/log.hpp"
#include "webserver/http_context.hpp"
#include "webserver/router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quodex::web {
namespace {

using namespace std::chrono_literals;
using quodex::testing::HttpClientConnection;
using quodex::testing::HttpGet;
using quodex::testing::HttpReply;
using quodex::testing::RawExchange;
using Status = HttpContext::Status;

std::string Describe(const HttpContext& ctx) {
    const auto& r = ctx.remote();
    return std::string(ctx.request().method_string()) + " " + ctx.path() + " ?" + ctx.query() +
           " pattern=" + ctx.pattern() + " from " + r.ip + ":" + std::to_string(r.port) +
           " loopback=" + (r.loopback ? "1" : "0");
}

// Waits until `pred` holds, at most `limit`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the time, so it is looked at least once even with a limit of
    // zero.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Owns the server, its threads and all that the handlers leave behind. A test may stop the server
// itself, but then it must set stop_requested or use StopServer, or TearDown would stop it a
// second time.
class HttpServerTest : public ::testing::Test {
protected:
    HttpServerTest() {
        // Lines can arrive from the io threads while the test reads the list in Logged, hence the
        // lock.
        log::SetSink([this](std::string_view line) {
            std::lock_guard lock(mu);
            log_lines.emplace_back(line);
        });
        router.Handle("/echo", [](std::shared_ptr<HttpContext> ctx) {
            ctx->RespondText(Status::ok, "text/plain", Describe(*ctx));
        });
        // The trailing slash makes this a subtree pattern: /admin/x reaches it too, and /admin is
        // redirected to it.
        router.Handle("/admin/", [](std::shared_ptr<HttpContext> ctx) {
            ctx->RespondText(Status::ok, "text/plain", Describe(*ctx));
        });
        router.Handle("/late", [this](std::shared_ptr<HttpContext> ctx) {
            std::lock_guard lock(mu);
            // The copied shared pointer keeps the context alive after the handler has returned.
            // The thread is stored so that TearDown can join it, and it is stored under the lock
            // because handlers run on two threads.
            workers.emplace_back([ctx, handler_thread = std::this_thread::get_id()] {
                std::this_thread::sleep_for(50ms);
                bool other = std::this_thread::get_id() != handler_thread;
                ctx->RespondText(Status::ok, "text/plain", other ? "late from worker" : "same thread");
            });
        });
        router.Handle("/body", [](std::shared_ptr<HttpContext> ctx) {
            ctx->RespondText(Status::ok, "text/plain", std::to_string(ctx->request().body().size()));
        });
        router.Handle("/boom", [](std::shared_ptr<HttpContext>) { throw std::runtime_error("boom!"); });
        // Lets go of the context without answering, which the server has to turn into a 500.
        router.Handle("/silent", [](std::shared_ptr<HttpContext>) {});
        // The second answer must throw std::logic_error. Catching it here keeps it from being
        // treated as a failed handler.
        router.Handle("/twice", [this](std::shared_ptr<HttpContext> ctx) {
            ctx->RespondStatus(Status::ok);
            try {
                ctx->RespondStatus(Status::accepted);
            } catch (const std::logic_error&) {
                second_answer_refused = true;
            }
        });
        // Parks the request for the test thread, which waits on cv until held is set and then
        // answers in its own time.
        router.Handle("/hold", [this](std::shared_ptr<HttpContext> ctx) {
            std::lock_guard lock(mu);
            held = std::move(ctx);
            cv.notify_all();
        });
        router.Handle("/take", [this](std::shared_ptr<HttpContext> ctx) {
            // After this call the server no longer writes to the connection, so the handler sends
            // a complete response of its own, with a Content-Length of 5 for "taken".
            auto taken = ctx->TakeStream();
            std::lock_guard lock(mu);
            taken_target = std::string(taken.request.target());
            taken_stream.emplace(std::move(taken.stream));
            std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ntaken";
            boost::asio::write(taken_stream->socket(), boost::asio::buffer(answer.data(), answer.size()));
        });
    }

    // The sink captures this, so it has to go before the lock and the list it uses are destroyed.
    ~HttpServerTest() override { log::SetSink(nullptr); }

    void Start(HttpServerLimits limits = {}, const std::string& address = "127.0.0.1") {
        // The limits as start-up gives them, read from the settings after construction.
        server = std::make_unique<HttpServer>(ioc, router);
        server->SetLimits(limits);
        // Port "0" lets the system pick a free port, and port() then gives the real one.
        Error err = server->Listen(address, "0");
        ASSERT_FALSE(err) << err.text();
        ASSERT_NE(server->port(), 0);
        // The start-up runs the io_context on two threads as well.
        for (int i = 0; i < 2; ++i) {
            io_threads.emplace_back([this] {
                ioc.run();
                // Counted after run() has returned, which lets TearDown see whether the threads
                // ended without being stopped.
                ++io_threads_done;
            });
        }
    }

    // Stops the server; false when it does not report completion.
    bool StopServer() {
        // Shared with the callback, because the callback may still come after this function has
        // given up waiting.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        server->Stop([done] { done->set_value(); });
        // Set even when the wait below fails, so that TearDown does not call Stop again.
        stop_requested = true;
        return finished.wait_for(10s) == std::future_status::ready;
    }

    void TearDown() override {
        if (server && !stop_requested) {
            EXPECT_TRUE(StopServer()) << "Stop did not complete";
        }
        {
            std::lock_guard lock(mu);
            // A taken stream or a held context refers to the io_context, so both are released
            // before the threads are expected to finish.
            taken_stream.reset();
            held.reset();
        }
        // With the server stopped nothing may be left on the io_context: run() returns by itself.
        if (!Eventually([this] { return io_threads_done == static_cast<int>(io_threads.size()); }, 10s)) {
            ADD_FAILURE() << "the io_context still had work after Stop";
            // Forces run() to return; otherwise the join below would hang instead of the test
            // failing.
            ioc.stop();
        }
        for (auto& t : io_threads) t.join();
        // Workers are joined after the io threads, when no handler can add another one.
        for (auto& t : workers) t.join();
    }

    // Searches the lines logged since the fixture was built, so a match may stem from an earlier
    // request of the same test.
    bool Logged(std::string_view part) {
        std::lock_guard lock(mu);
        for (const auto& l : log_lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }

    std::uint16_t port() const { return server->port(); }

    // The server refers to the io_context and the router. It is declared after them and is
    // therefore destroyed before them.
    boost::asio::io_context ioc;
    Router router;
    std::unique_ptr<HttpServer> server;
    std::vector<std::thread> io_threads;
    std::atomic<int> io_threads_done{0};
    bool stop_requested = false;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread> workers;
    std::vector<std::string> log_lines;
    std::shared_ptr<HttpContext> held;
    // Optional because a stream exists only after /take has run; TearDown or the test ends it.
    std::optional<boost::beast::tcp_stream> taken_stream;
    std::string taken_target;
    std::atomic<bool> second_answer_refused{false};
};

TEST_F(HttpServerTest, AnswersAtOnceOrLaterFromAnotherThread) {
    Start();
    HttpReply r = HttpGet(port(), "/echo?x=%41&y");
    ASSERT_EQ(r.status, 200) << r.error;
    // Cut before " from ", because the client's port differs from run to run. The query arrives
    // undecoded: %41 stays %41.
    EXPECT_EQ(r.body.substr(0, r.body.find(" from ")), "GET /echo ?x=%41&y pattern=/echo");
    EXPECT_EQ(r.headers["content-type"], "text/plain");
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));

    r = HttpGet(port(), "/late");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "late from worker");
}

TEST_F(HttpServerTest, KeepsOneConnectionForSeveralRequests) {
    Start();
    HttpClientConnection conn(port());
    ASSERT_EQ(conn.connect_error(), "");
    // The space at the end matters: without it port 4321 would also match inside 43210. An equal
    // port in the replies shows that the same connection was used.
    std::string from = " from 127.0.0.1:" + std::to_string(conn.local_port()) + " ";
    for (const char* target : {"/echo?n=1", "/late", "/admin/x?n=3", "/echo?n=4"}) {
        HttpReply r = conn.Request(target);
        ASSERT_EQ(r.status, 200) << target << ": " << r.error;
        // The /late handler answers with its own text, which holds no address.
        if (std::string_view(target) != "/late") {
            EXPECT_NE(r.body.find(from), std::string::npos) << r.body;
        }
    }
    HttpReply head = conn.Request("/echo", {}, "HEAD");
    ASSERT_EQ(head.status, 200) << head.error;
    EXPECT_EQ(head.body, "");
    // A HEAD reply has no body but gives the length the body would have had. It is worked out from
    // the line Describe builds; the lone ? comes from the empty query.
    EXPECT_EQ(head.headers["content-length"],
              std::to_string(("HEAD /echo ? pattern=/echo" + from + "loopback=1").size()));
    EXPECT_EQ(conn.Request("/echo").status, 200) << "connection unusable after HEAD";
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrder) {
    Start();
    // Three requests go out in one write. The first takes 50 ms in a worker while the other two
    // could be answered at once, so a server that did not keep the order would put ?n=2 first.
    std::string out = RawExchange(port(),
                                  "GET /late HTTP/1.1\r\nHost: t\r\n\r\n"
                                  "GET /echo?n=2 HTTP/1.1\r\nHost: t\r\n\r\n"
                                  "GET /echo?n=3 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::size_t first = out.find("late from worker");
    std::size_t second = out.find("?n=2");
    std::size_t third = out.find("?n=3");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    ASSERT_NE(third, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

TEST_F(HttpServerTest, RedirectsUncleanPathsAndSubtreeRootsAndAnswers404) {
    Start();
    // Redirects keep the query, as in /admin?x=1 to /admin/?x=1. Escaped dots count as dots:
    // /x/%2e%2e/echo is read as /x/../echo and cleaned to /echo.
    struct Case {
        std::string target;
        int status;
        std::string location;
    } cases[] = {
        {"/admin", 301, "/admin/"},
        {"/admin?x=1", 301, "/admin/?x=1"},
        {"/a/../echo?q=1", 301, "/echo?q=1"},
        {"//echo", 301, "/echo"},
        {"/x/%2e%2e/echo", 301, "/echo"},
        {"/admin/./x/", 301, "/admin/x/"},
        {"/nothing", 404, ""},
        {"/", 404, ""},
        {"/echo/%zz", 400, ""},
        {"/admin/x", 200, ""},
    };
    // One connection throughout: redirects and 404s keep it open.
    HttpClientConnection conn(port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A request expected to give 400 uses a connection of its own, so the shared one serves
        // only the replies that leave it open.
        HttpReply r = c.status == 400 ? HttpGet(port(), c.target) : conn.Request(c.target);
        ASSERT_EQ(r.status, c.status) << r.error;
        if (c.status == 301) {
            EXPECT_EQ(r.headers["location"], c.location);
            EXPECT_NE(r.body.find("<a href=\"" + c.location + "\">Moved Permanently</a>"), std::string::npos);
        }
        if (c.status == 404) {
            EXPECT_EQ(r.body, "404 page not found\n");
        }
    }
}

TEST_F(HttpServerTest, SeesTheRemoteAddress) {
    Start();
    for (const char* local : {"127.0.0.1", "127.0.0.2"}) {
        HttpReply r = HttpGet(port(), "/echo", {}, "GET", "", local);
        ASSERT_EQ(r.status, 200) << local << ": " << r.error;
        EXPECT_NE(r.body.find(std::string(" from ") + local + ":"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("loopback=1"), std::string::npos) << r.body;
    }
}

TEST_F(HttpServerTest, OnAllAddressesIPv4PeersLookLikeIPv4) {
    Start({}, "");
    HttpReply r = HttpGet(port(), "/echo", {}, "GET", "", "127.0.0.3");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_NE(r.body.find(" from 127.0.0.3:"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("loopback=1"), std::string::npos) << r.body;
}

TEST_F(HttpServerTest, FailingHandlersGet500AndTheConnectionGoesOn) {
    Start();
    HttpClientConnection conn(port());
    struct Case {
        std::string target;
        std::string logged;
    } cases[] = {
        {"/boom", "HTTP: the handler of /boom failed: boom!"},
        {"/silent", "HTTP: the handler of GET /silent gave no response"},
    };
    for (const auto& c : cases) {
        HttpReply r = conn.Request(c.target);
        ASSERT_EQ(r.status, 500) << c.target << ": " << r.error;
        EXPECT_EQ(r.body, "Internal Server Error");
        // Looked up once, without waiting, so the line has to be logged before the reply is sent.
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
        EXPECT_EQ(conn.Request("/echo").status, 200) << "after " << c.target;
    }
}

TEST_F(HttpServerTest, SecondAnswerIsRefused) {
    Start();
    HttpClientConnection conn(port());
    HttpReply r = conn.Request("/twice");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(second_answer_refused);
    // The refused second answer must not have left bytes on the connection that would spoil the
    // next reply.
    EXPECT_EQ(conn.Request("/echo").status, 200);
}

TEST_F(HttpServerTest, RefusesOversizedAndMalformedRequests) {
    Start();
    // The body case declares 10485761 bytes, one more than 10 MiB, but sends just 70000. The
    // refusal must follow from the declared length, without waiting for the rest.
    struct Case {
        std::string name;
        std::string request;
        std::string status_line;
    } cases[] = {
        {"header", "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"body",
         "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 10485761\r\n\r\n" + std::string(70000, 'b'),
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"syntax", "GET /echo HTTP/1.1\r\nHost t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"target", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        std::string out = RawExchange(port(), c.request);
        // Compares the start of the reply only; what follows the status line is free to change.
        EXPECT_EQ(out.substr(0, c.status_line.size()), c.status_line) << c.name << ": " << out;
    }
    // Just under the limits is fine.
    std::string body(10 * 1024 * 1024, 'x');
    // Exactly 10 MiB of body and a 15000-byte header field pass, while one byte more of body or a
    // field of 20000 bytes is refused above.
    HttpReply r = HttpGet(port(), "/body", {{"X-Fill", std::string(15000, 'h')}}, "POST", body);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, std::to_string(body.size()));
}

TEST_F(HttpServerTest, AnswersExpectContinue) {
    Start();
    std::string out = RawExchange(port(),
                                  "POST /body HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                                  "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
    // The interim reply is 25 characters long with its blank line and has to come before the final
    // one.
    EXPECT_EQ(out.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n") << out;
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    // The body is the single digit 5, the size of "hello", directly after the blank line.
    EXPECT_EQ(out.substr(out.size() - 5), "\r\n\r\n5") << out;
}

// A raw client socket from `local` (any of 127.0.0.0/8); -1 when it cannot connect.
int ConnectFrom(std::uint16_t port, const char* local = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // The port stays 0, so bind fixes the source address and leaves the port to the system.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// Whether the server has closed `fd` (end of stream or reset) within `wait`; bytes it sends
// before that are skipped.
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    char buf[512];
    while (true) {
        // Worked out again on each round, so bytes that arrive in between do not extend the wait.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        // Both a timeout and a poll error count as not closed.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 is the end of the stream and a negative value an error such as a reset; both mean the
        // connection is gone.
        if (n <= 0) return true;
    }
}

// Sends `head` a byte every 20 ms, over and over, until the server closes the connection or
// `wait` passes; true when the server closed it.
bool TrickleUntilClosed(int fd, std::string_view head, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        // MSG_NOSIGNAL is needed because writing to a closed connection would otherwise raise
        // SIGPIPE and end the test process. A failed send counts as closed. The index wraps
        // around, so the head starts over when its last byte has gone out.
        if (!head.empty() && ::send(fd, &head[i % head.size()], 1, MSG_NOSIGNAL) != 1) return true;
        // Also serves as the 20 ms pause between two bytes.
        if (ClosedWithin(fd, 20ms)) return true;
    }
    return false;
}

// Each limit is tried with the others far out of reach, so that only the one under test can
// close the connection.
TEST_F(HttpServerTest, SilentConnectionsAreClosedAfterTheIdleLimit) {
    HttpServerLimits limits;
    // 200 ms against 60 s for the others and 5 s of patience: if the idle limit did not work, no
    // other limit would close the connection in time.
    limits.idle_timeout = 200ms;
    limits.header_timeout = 60s;
    limits.io_timeout = 60s;
    Start(limits);
    int fresh = ConnectFrom(port());
    ASSERT_GE(fresh, 0);
    EXPECT_TRUE(ClosedWithin(fresh, 5s)) << "a connection that never sends";
    ::close(fresh);

    // Between requests the same limit holds.
    HttpClientConnection kept(port());
    // The answered request puts the connection into the state between two requests, where the
    // limit has to start anew.
    ASSERT_EQ(kept.Request("/echo").status, 200);
    EXPECT_TRUE(kept.WaitForClose(5s)) << "a kept-alive connection that sends no next request";
}

TEST_F(HttpServerTest, TricklingRequestHeadsAreClosedAfterTheHeaderLimit) {
    HttpServerLimits limits;
    limits.idle_timeout = 60s;
    // The limit covers the head as a whole. A byte every 20 ms means about 15 bytes before it
    // strikes, and steady progress must not extend it.
    limits.header_timeout = 300ms;
    limits.io_timeout = 60s;
    Start(limits);
    // Neither text contains a blank line, even when repeated, so the head is never complete. Five
    // seconds allow about 250 bytes, far below the header size accepted elsewhere, so the size
    // limit cannot be what closes the connection.
    for (std::string_view head : {std::string_view("GET /echo HTTP/1.1\r\nX-Slow: 1\r\n"),
                                  std::string_view("G")}) {
        int fd = ConnectFrom(port());
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(TrickleUntilClosed(fd, head, 5s)) << head;
        ::close(fd);
    }
    // A head that arrives whole is still served.
    EXPECT_EQ(HttpGet(port(), "/echo").status, 200);
}

// Connections over the per-address cap are refused at once; everyone else, the address's own
// open connections included, is served as before.
TEST_F(HttpServerTest, ConnectionsOverThePerAddressCapAreRefused) {
    HttpServerLimits limits;
    // The total cap is set far higher, so a refusal here can only come from the count per address.
    limits.max_connections_per_address = 4;
    limits.max_connections = 100;
    Start(limits);
    std::vector<std::unique_ptr<HttpClientConnection>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<HttpClientConnection>(port(), "127.0.0.1"));
        ASSERT_EQ(idle.back()->connect_error(), "");
    }
    ASSERT_EQ(idle[0]->Request("/echo").status, 200);  // all four are the server's by now

    for (int extra = 0; extra < 3; ++extra) {
        // Nothing is sent, so the 503 has to come on connecting and not in answer to a request.
        std::string refused = RawExchange(port(), "", 5s);
        EXPECT_EQ(refused.substr(0, 33), "HTTP/1.1 503 Service Unavailable\r") << refused;
    }
    HttpReply other = HttpGet(port(), "/echo", {}, "GET", "", "127.0.0.2");
    EXPECT_EQ(other.status, 200) << other.error;
    for (auto& conn : idle) {
        EXPECT_EQ(conn->Request("/echo").status, 200) << "an open connection was disturbed";
    }

    // A place that frees up is taken again.
    idle.pop_back();
    // Retried, because the server notices the closed connection some time after the client has
    // closed it.
    EXPECT_TRUE(Eventually([&] { return HttpGet(port(), "/echo").status == 200; }));
}

TEST_F(HttpServerTest, ConnectionsOverTheTotalCapAreRefused) {
    HttpServerLimits limits;
    // Each client uses its own address and stays at one connection, below the cap of 2, so the
    // fourth can only be refused for the total.
    limits.max_connections_per_address = 2;
    limits.max_connections = 3;
    Start(limits);
    std::vector<std::unique_ptr<HttpClientConnection>> open;
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        open.push_back(std::make_unique<HttpClientConnection>(port(), from));
        // An answered request shows that the server has taken the connection in before the next
        // one is opened.
        ASSERT_EQ(open.back()->Request("/echo").status, 200) << from;
    }
    int fourth = ConnectFrom(port(), "127.0.0.4");
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(ClosedWithin(fourth, 5s));
    ::close(fourth);
    EXPECT_TRUE(Logged("HTTP: refusing connections: ")) << "the refusal is reported";

    // Closing one of three makes room under the total, and the address that was just refused must
    // then be served.
    open.erase(open.begin());
    EXPECT_TRUE(
        Eventually([&] { return HttpGet(port(), "/echo", {}, "GET", "", "127.0.0.4").status == 200; }));
}

TEST_F(HttpServerTest, StopClosesOpenConnectionsAndCompletes) {
    Start();
    HttpClientConnection idle(port());
    // Leaves this connection open between two requests, a different state from the one below that
    // has sent nothing; Stop has to close both.
    ASSERT_EQ(idle.Request("/echo").status, 200);
    HttpClientConnection silent(port());  // connected, never sends a request
    ASSERT_EQ(silent.connect_error(), "");
    std::uint16_t p = port();

    ASSERT_TRUE(StopServer());
    EXPECT_TRUE(idle.WaitForClose());
    EXPECT_TRUE(silent.WaitForClose());
    EXPECT_NE(HttpGet(p, "/echo").error, "") << "still accepting after Stop";
}

TEST_F(HttpServerTest, StopLetsARequestInAHandlerFinish) {
    Start();
    // Runs on its own thread, because the call returns only after the test has answered the held
    // request.
    auto reply = std::async(std::launch::async, [p = port()] { return HttpGet(p, "/hold"); });
    std::shared_ptr<HttpContext> ctx;
    {
        std::unique_lock lock(mu);
        // The predicate covers the case that the handler ran before the wait began; the
        // notification alone would then be missed.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [this] { return held != nullptr; }));
        ctx = std::move(held);
    }
    std::atomic<bool> stopped{false};
    auto done = std::make_shared<std::promise<void>>();
    // Called directly and not through StopServer, which would wait for a completion that cannot
    // come before the held request is answered.
    server->Stop([done, &stopped] {
        stopped = true;
        done->set_value();
    });
    stop_requested = true;
    EXPECT_NE(HttpGet(port(), "/echo").status, 200) << "still serving new connections after Stop";
    EXPECT_FALSE(stopped) << "stopped with an answer outstanding";

    // The answer must still reach the client although Stop has been called, and only then may the
    // stop complete.
    ctx->RespondText(Status::ok, "text/plain", "held answer");
    ctx.reset();
    HttpReply r = reply.get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "held answer");
    // The promise keeps its result, so it does not matter whether the callback ran before this
    // line.
    EXPECT_EQ(done->get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(HttpServerTest, TakenConnectionBelongsToTheHandler) {
    Start();
    HttpClientConnection conn(port());
    HttpReply r = conn.Request("/take?x");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "taken");
    {
        std::lock_guard lock(mu);
        // The whole target, query included, is handed over together with the stream.
        EXPECT_EQ(taken_target, "/take?x");
        ASSERT_TRUE(taken_stream.has_value());
    }
    // The server forgot the connection: its Stop neither waits for it nor closes it.
    ASSERT_TRUE(StopServer());
    // Still open after the server has stopped: closing it is up to the owner, which happens below.
    EXPECT_FALSE(conn.WaitForClose(300ms));
    {
        std::lock_guard lock(mu);
        taken_stream->close();
    }
    EXPECT_TRUE(conn.WaitForClose());
}

TEST_F(HttpServerTest, TakeStreamOutsideTheHandlerIsRefused) {
    Start();
    auto reply = std::async(std::launch::async, [p = port()] { return HttpGet(p, "/hold"); });
    std::shared_ptr<HttpContext> ctx;
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [this] { return held != nullptr; }));
        ctx = std::move(held);
    }
    // This is the test thread and not the handler, so taking the stream must throw.
    EXPECT_THROW(ctx->TakeStream(), std::logic_error);
    // The refused call must leave the context usable, so a normal answer still goes through.
    ctx->RespondStatus(Status::no_content);
    EXPECT_EQ(reply.get().status, 204);
}

TEST(HttpServerListen, PortInUseGivesTheListenError) {
    boost::asio::io_context ioc;
    Router router;
    HttpServer first(ioc, router);
    // Nothing runs the io_context in this test: Listen has to bind and report errors before it
    // returns.
    ASSERT_FALSE(first.Listen("127.0.0.1", "0"));
    std::string p = std::to_string(first.port());

    // The texts name the address and port as they were given, so an empty address leaves nothing
    // before the colon.
    struct Case {
        std::string address;
        std::string port;
        std::string error;
    } cases[] = {
        {"127.0.0.1", p, "listen tcp 127.0.0.1:" + p + ": bind: address already in use"},
        {"", p, "listen tcp :" + p + ": bind: address already in use"},
        {"", "no-such-service", "listen tcp :no-such-service: lookup: "},
    };
    for (const auto& c : cases) {
        HttpServer second(ioc, router);
        Error err = second.Listen(c.address, c.port);
        ASSERT_TRUE(err) << c.address << ":" << c.port;
        // Compared up to the expected length, because the lookup error goes on with the reason
        // given by the system.
        EXPECT_EQ(err.text().substr(0, c.error.size()), c.error);
        // A failed Listen must not leave a port behind.
        EXPECT_EQ(second.port(), 0);
    }
}

TEST(HttpServerListen, LimitsAreFixedOnceListening) {
    boost::asio::io_context ioc;
    Router router;
    HttpServer server(ioc, router);
    ASSERT_FALSE(server.Listen("127.0.0.1", "0"));
    // Start sets the limits before Listen for this reason: afterwards the call throws.
    EXPECT_THROW(server.SetLimits({}), std::logic_error);
}

// Out of descriptors, accept fails; the loop must wait and pick the connection up later.
TEST_F(HttpServerTest, AcceptLoopSurvivesRunningOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtimes probe memory through a pipe; with no descriptor left they report
    // errors that are not there.
    GTEST_SKIP() << "needs a process free of sanitizer runtimes";
#endif
    // Comes before the limit is lowered, because the listening socket and the threads need
    // resources of their own.
    Start();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int in_use = 0;
    // Counts the open descriptors among the first 4096 numbers. The limit is then set 64 above
    // that count, so that a small number of opens exhausts it.
    for (int fd = 0; fd < 4096; ++fd) in_use += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(in_use + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    std::vector<int> fillers;
    // Opens files until the limit is reached.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    ::close(fillers.back());  // exactly one descriptor left: the client's socket
    fillers.pop_back();

    // Takes the last free descriptor. The kernel completes the connection from the listen backlog,
    // so connect succeeds although the server has no descriptor left to accept it with.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Waits for the logged accept failure, which shows that the loop ran into the shortage before
    // the descriptors are given back.
    bool saw_error = connected && Eventually([this] { return Logged("HTTP: accept: too many open files"); });

    // Cleans up before the assertions: a failing ASSERT leaves the function, and the lowered limit
    // would then stay in force for the rest of the process.
    for (int fd : fillers) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(saw_error);

    std::string_view req = "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    // Uses the connection that was pending during the shortage, so an answer shows that the loop
    // took it up later.
    ASSERT_EQ(::send(client, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string out;
    char buf[1024];
    pollfd pfd{client, POLLIN, 0};
    while (::poll(&pfd, 1, 10000) > 0) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        // The request asks for the connection to be closed, so the end of the stream marks the end
        // of the reply.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(client);
    EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << out;
    // A fresh connection shows that the loop goes on accepting and did not just finish the pending
    // one.
    EXPECT_EQ(HttpGet(port(), "/echo").status, 200);
}

}  // namespace
}  // namespace quodex::web
