/*
 * Agrees on compression with a client, then compresses outgoing messages and inflates incoming
 * ones. Negotiation walks the offers in order and answers the first whose parameters all pass.
 * Compression starts from a reset stream for each message, while an Inflater may carry its window
 * from one message to the next. With a kept context, the messages of a connection must therefore
 * go through its one Inflater in the order they arrived. Both directions handle the four bytes
 * that end a sync flush, which are not sent: one side cuts them off, the other feeds them back in.
 */
#include "websocket/permessage_deflate.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/beast/zlib/error.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quodex::websocket {
namespace {

namespace zlib = boost::beast::zlib;

constexpr int kWindowBits = 15;
// The length is given because the bytes begin with a zero: built from the literal alone, the view
// would end there and be empty.
constexpr std::string_view kEmptyBlock("\x00\x00\xff\xff", 4);

// Takes 8 to 15 without a leading zero: "9" and "12" pass, "08" and "16" do not.
bool IsWindowBits(std::string_view v) {
    if (v.size() == 1) return v[0] >= '8' && v[0] <= '9';
    return v.size() == 2 && v[0] == '1' && v[1] >= '0' && v[1] <= '5';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits at `sep` outside double quotes.
std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') quoted = !quoted;
        if (s[i] == sep && !quoted) {
            parts.push_back(Trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The last piece has no separator after it. This also makes the result hold at least one part,
    // even for an empty header, so params.front() below is valid.
    parts.push_back(Trim(s.substr(start)));
    return parts;
}

}  // namespace

std::optional<DeflateAgreement> NegotiateDeflate(std::string_view extensions) {
    for (std::string_view offer : Split(extensions, ',')) {
        auto params = Split(offer, ';');
        if (!boost::beast::iequals(params.front(), "permessage-deflate")) continue;
        bool ok = true;
        bool seen_server_nct = false, seen_client_nct = false, seen_server_bits = false,
             seen_client_bits = false;
        for (std::size_t i = 1; i < params.size(); ++i) {
            std::string_view name = params[i], value;
            if (auto eq = name.find('='); eq != std::string_view::npos) {
                value = Trim(name.substr(eq + 1));
                name = Trim(name.substr(0, eq));
                if (value.empty()) ok = false;
            }
            // A quoted number is judged like a bare one; the size check keeps a lone quote from
            // counting as both ends.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // A parameter given twice spoils the offer, even if both values agree.
            auto once = [&](bool& seen) {
                if (seen) ok = false;
                seen = true;
            };
            if (boost::beast::iequals(name, "server_no_context_takeover")) {
                once(seen_server_nct);
                if (!value.empty()) ok = false;
            } else if (boost::beast::iequals(name, "client_no_context_takeover")) {
                once(seen_client_nct);
                if (!value.empty()) ok = false;
            } else if (boost::beast::iequals(name, "server_max_window_bits")) {
                once(seen_server_bits);
                // Every connection gets the same compressed bytes, made with the full window.
                if (value != "15") ok = false;
            } else if (boost::beast::iequals(name, "client_max_window_bits")) {
                once(seen_client_bits);
                if (!value.empty() && !IsWindowBits(value)) ok = false;
            } else {
                ok = false;
            }
        }
        // A refused offer does not end the search, since a client may list a fallback after it.
        if (!ok) continue;
        DeflateAgreement a;
        a.client_no_context_takeover = seen_client_nct;
        a.response = "permessage-deflate; server_no_context_takeover";
        if (seen_client_nct) a.response += "; client_no_context_takeover";
        return a;
    }
    return std::nullopt;
}

std::string DeflateMessage(std::string_view payload) {
    // One compressor per broadcasting thread; it is reset for every message.
    thread_local zlib::deflate_stream zo;
    // The reset drops the window of the previous message, so the output never refers back to bytes
    // that some receivers were not sent.
    zo.reset(6, kWindowBits, 8, zlib::Strategy::normal);
    std::string out(zo.upper_bound(payload.size()) + 16, '\0');
    zlib::z_params zs{};
    zs.next_in = payload.data();
    zs.avail_in = payload.size();
    zs.next_out = out.data();
    zs.avail_out = out.size();
    boost::beast::error_code ec;
    zo.write(zs, zlib::Flush::sync, ec);
    while (!ec && zs.avail_out == 0) {  // cannot happen with the upper bound, but never cut the message
        // Growing may move the buffer, so the output pointer is set anew, just past the bytes
        // already written.
        std::size_t done = out.size();
        out.resize(out.size() * 2);
        zs.next_out = out.data() + done;
        zs.avail_out = out.size() - done;
        zo.write(zs, zlib::Flush::sync, ec);
    }
    // The unused space is at the end of the buffer whether or not it grew, so this leaves exactly
    // what was written. It must come before the look at the last four bytes.
    out.resize(out.size() - zs.avail_out);
    if (out.size() >= 4 && std::string_view(out).substr(out.size() - 4) == kEmptyBlock)
        out.resize(out.size() - 4);
    return out;
}

struct Inflater::State {
    zlib::inflate_stream zi;
};

Inflater::Inflater(bool keep_context) : keep_context_(keep_context) {}
Inflater::~Inflater() = default;

Inflater::Result Inflater::Inflate(std::string_view compressed, std::size_t max, std::string& out) {
    // Built for the first message and again after the state was dropped; a state still here holds
    // the window that the next message may refer to.
    if (!state_) {
        state_ = std::make_unique<State>();
        state_->zi.reset(kWindowBits);
    }
    out.clear();
    std::size_t produced = 0;
    zlib::z_params zs{};
    Result result = Result::kOk;
    bool stream_ended = false;
    auto run = [&](std::string_view in) {
        zs.next_in = in.data();
        zs.avail_in = in.size();
        for (;;) {
            if (produced == out.size()) {
                if (out.size() > max) return Result::kTooBig;
                // The buffer doubles from 1024 but stops one byte above the limit, and that extra
                // byte is what shows a message to be too long. With max 5000 the sizes are 1024,
                // 2048, 4096 and 5001. Memory thus stays bounded however far the input would
                // expand.
                out.resize(std::min(max + 1, std::max<std::size_t>(out.size() * 2, 1024)));
            }
            zs.next_out = out.data() + produced;
            zs.avail_out = out.size() - produced;
            const std::size_t in_before = zs.avail_in, out_before = produced;
            boost::beast::error_code ec;
            state_->zi.write(zs, zlib::Flush::sync, ec);
            produced = out.size() - zs.avail_out;
            if (produced > max) return Result::kTooBig;
            if (ec == zlib::error::end_of_stream) {
                // A final block: nothing may follow it in this message.
                stream_ended = true;
                return zs.avail_in == 0 ? Result::kOk : Result::kCorrupt;
            }
            // need_buffers only says that no progress was possible. It is normal when the output
            // exactly filled the buffer and the extra round finds nothing left to write.
            if (ec && ec != zlib::error::need_buffers) return Result::kCorrupt;
            if (zs.avail_out == 0) continue;  // there may be more to come out
            if (zs.avail_in == 0) return Result::kOk;
            // Input is left and there is room for output, yet the stream is stuck; without this
            // check the loop would never end.
            if (ec || (zs.avail_in == in_before && produced == out_before)) return Result::kCorrupt;
        }
    };
    result = run(compressed);
    // The sender took these four bytes off; putting them back completes the last block and brings
    // out what is still pending. After a final block they would be surplus input.
    if (result == Result::kOk && !stream_ended) result = run(kEmptyBlock);
    out.resize(produced);
    if (result != Result::kOk || stream_ended) {
        // Nothing sensible can follow a broken or finished stream.
        state_.reset();
    } else if (!keep_context_) {
        // Each message stands on its own here, so the window need not occupy memory until the next
        // one.
        state_.reset();
    }
    // The caller gets no partial text: on failure the output is empty.
    if (result != Result::kOk) out.clear();
    return result;
}

}  // namespace quodex::websocket
