/*
 * Pins the exact bytes that bwrite appends and that createCommandOnePacket returns, so a change in
 * field order, width or byte order fails here. The frame is read at fixed offsets, and inputs
 * whose length does not fit a 16-bit length field must come back as an error.
 */
#include "apns/apns_frame.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace quodex::apns {
namespace {

TEST(Bwrite, WritesNetworkByteOrder) {
    // One vector collects the three writes, which shows that bwrite appends. The argument type
    // picks the width, so the braced types matter.
    std::vector<std::uint8_t> out;
    bwrite(out, std::uint8_t{0xab});
    bwrite(out, std::uint16_t{0x0102});
    bwrite(out, std::uint32_t{0xdeadbeef});
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xab, 0x01, 0x02, 0xde, 0xad, 0xbe, 0xef}));
}

TEST(CreateCommandOnePacket, LaysOutEveryField) {
    std::vector<std::uint8_t> token(32);
    // The token runs 0xa0, 0xa1 up to 0xbf, so a shifted or reversed copy cannot compare equal.
    std::iota(token.begin(), token.end(), std::uint8_t{0xa0});
    std::string payload(100, 'p');
    payload.front() = '{';
    payload.back() = '}';

    auto frame = createCommandOnePacket(0x01020304, 0x55667788, token, payload);
    ASSERT_TRUE(frame.ok()) << frame.err.text();
    const auto& f = frame.value;
    ASSERT_EQ(f.size(), 145u);  // 1 + 4 + 4 + 2 + 32 + 2 + 100
    EXPECT_EQ(f[0], 1);
    EXPECT_EQ((std::vector<std::uint8_t>(f.begin() + 1, f.begin() + 5)),
              (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ((std::vector<std::uint8_t>(f.begin() + 5, f.begin() + 9)),
              (std::vector<std::uint8_t>{0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(f[9], 0);
    EXPECT_EQ(f[10], 32);
    EXPECT_EQ((std::vector<std::uint8_t>(f.begin() + 11, f.begin() + 43)), token);
    EXPECT_EQ(f[43], 0);
    EXPECT_EQ(f[44], 100);
    EXPECT_EQ(std::string(f.begin() + 45, f.end()), payload);
}

TEST(CreateCommandOnePacket, RefusesFieldsTooLongForTheirLength) {
    // 65536 is one above the 16-bit maximum and would wrap to a length of 0.
    std::vector<std::uint8_t> long_token(65536);
    std::vector<std::uint8_t> token(32);
    std::string long_payload(65536, 'x');

    EXPECT_FALSE(createCommandOnePacket(1, 0, long_token, "{}").ok());
    EXPECT_FALSE(createCommandOnePacket(1, 0, token, long_payload).ok());
    auto edge = createCommandOnePacket(1, 0, std::vector<std::uint8_t>(65535), "");
    ASSERT_TRUE(edge.ok());
    EXPECT_EQ(edge.value[9], 0xff);
    EXPECT_EQ(edge.value[10], 0xff);
}

}  // namespace
}  // namespace quodex::apns
