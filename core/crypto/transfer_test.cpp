/*
 * Tests the transfer identifiers and check values with a wall clock the tests set by hand. The
 * fixture fixes the time zone, clears the shared counter and installs the clock before each
 * identifier test, so exact texts and record bytes can be expected. The check value tests need no
 * clock: they start from one sample input, vary it, and compare the result with openssl, with the
 * plain CRC, or with the unchanged sample. The openssl tool must be available for the keyed
 * comparison.
 */
#include "core/crypto/crc32.h"
#include "core/crypto/transfer.h"
#include "core/os/os.h"
#include "core/record/record_test_util.h"
#include "crypto_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Whole seconds since 1970; a test sets it before asking for an identifier, and the clock source
// reads it on each call.
int64_t fixed_wall = 0;
int64_t fixed_wall_ns() {
    return fixed_wall * 1000000000;
}
int64_t real_monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
const ClockSource fixed_clock = {fixed_wall_ns, real_monotonic_ns};

struct TransferIds : ::testing::Test {
    void SetUp() override {
        // The identifier's date is made with localtime_r, so without a fixed zone the expected
        // texts would depend on the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        // The counter outlives a test. Left at 1000000001 by another test, it would stay ahead of
        // a clock set to 922629789 and the expected values would not match.
        transfer_id_reset();
        clock_set_source(&fixed_clock);
    }
    // Without this, tests that run later in the same process would still get the fixed wall time.
    void TearDown() override { clock_set_source(nullptr); }
    // Copies the heap text and frees it, so the tests can compare strings without leaking; a null
    // result becomes an empty string, for which free(nullptr) does nothing.
    std::string id_of(uint8_t* record, const char* domain) {
        char* t = transfer_unique_id(record, domain);
        std::string s = t ? t : "";
        free(t);
        return s;
    }
};

TEST_F(TransferIds, SameSecondGivesConsecutiveCountersAheadOfTheClock) {
    fixed_wall = 922629789; // 1999-03-28 14:03:09 UTC
    uint8_t a[TRANSFER_ID_RECORD_MIN] = {}, b[TRANSFER_ID_RECORD_MIN] = {};
    // The date part shows 14:03:10, one second past the clock, because it is made from the counter
    // after its increment. The hexadecimal part is the same number.
    EXPECT_EQ(id_of(a, "example.org"), "19990328140310-36FE369E@example.org");
    EXPECT_EQ(id_of(b, "example.org"), "19990328140311-36FE369F@example.org");
    EXPECT_EQ(transfer_id_counter(a), 922629790u);
    EXPECT_EQ(transfer_id_counter(b), 922629791u);
    // A clock that moved past the counter pulls it up; one still behind it does not pull it back.
    fixed_wall = 922629900;
    uint8_t c[TRANSFER_ID_RECORD_MIN] = {};
    id_of(c, "x");
    EXPECT_EQ(transfer_id_counter(c), 922629901u);
    // The clock is now 901 seconds behind the counter, which still goes on by one, from 922629901
    // to 922629902.
    fixed_wall = 922629000;
    uint8_t d[TRANSFER_ID_RECORD_MIN] = {};
    id_of(d, "x");
    EXPECT_EQ(transfer_id_counter(d), 922629902u);
}

// The caller's record keeps the counter at 4 and the text's CRC at 24; nothing else is touched.
TEST_F(TransferIds, TheBlockHoldsCounterAndCrcAtTheirOffsets) {
    expect_table_sound(transfer_id_table);
    fixed_wall = 1000000000;
    uint8_t r[TRANSFER_ID_RECORD_MIN] = {};
    std::string text = id_of(r, "d.example");
    uint32_t crc = crc32_update(text.data(), text.size(), CRC32_START);
    // The counter is 1000000001, or 0x3B9ACA01, stored low byte first as 01 CA 9A 3B; the CRC is
    // expected in the same order.
    expect_image(r, sizeof r,
                 {{4, {0x01, 0xCA, 0x9A, 0x3B}},
                  {24, {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}}});
}

TEST_F(TransferIds, AskingTwiceGivesTheSameTextAndKeepsItsCrc) {
    fixed_wall = 1000000000;
    uint8_t r[TRANSFER_ID_RECORD_MIN] = {};
    std::string first = id_of(r, "d.example");
    uint32_t crc = transfer_id_crc(r);
    EXPECT_EQ(crc, crc32_update(first.data(), first.size(), CRC32_START));
    EXPECT_NE(crc, 0u);
    // The clock moves on by 500 seconds, so an unchanged text proves that the second call used the
    // counter in the record.
    fixed_wall = 1000000500;
    EXPECT_EQ(id_of(r, "d.example"), first);
    EXPECT_EQ(transfer_id_crc(r), crc);
    EXPECT_EQ(transfer_id_counter(r), 1000000001u);
}

TransferCheckInput sample_input(const char* password) {
    TransferCheckInput in{};
    in.password = password;
    in.node_name = "Remote BBS";
    in.own_name = "Corvane Test";
    in.node_address = "2:5020/1";
    in.own_address = "2:5020/99";
    in.file_name = "nodelist.z12";
    in.file_size = 123456;
    in.file_date = "05 Mar 99  14:03:09";
    in.transfer_id = "19990305140310-36DFE496@example.org";
    return in;
}

TEST(TransferCheck, WithPasswordIsTruncatedHmacMd5OfThePublicText) {
    TransferCheckInput in = sample_input("s3cret");
    char text[TRANSFER_CHECK_TEXT_MAX + 1];
    size_t n = transfer_check_text(in, text);
    EXPECT_EQ(std::string(text, n).find("s3cret"), std::string::npos) << "the password is the key, not data";
    std::string file = temp_file_with(std::vector<unsigned char>(text, text + n));
    // Eight hex digits are the first 4 digest bytes; read as one base 16 number they put the first
    // byte highest, as the check value does.
    std::string hex = run_capture("openssl dgst -md5 -r -hmac 's3cret' " + file).substr(0, 8);
    unlink(file.c_str());
    // Stops here when openssl gave no output, since stoul would throw on an empty string.
    ASSERT_EQ(hex.size(), 8u);
    EXPECT_EQ(transfer_check_compute(in), uint32_t(std::stoul(hex, nullptr, 16)));
}

TEST(TransferCheck, EveryFieldAndThePasswordChangeTheValue) {
    const uint32_t base = transfer_check_compute(sample_input("s3cret"));
    struct Case {
        const char* name;
        void (*change)(TransferCheckInput&);
    } cases[] = {
        {"password", [](TransferCheckInput& i) { i.password = "s3cres"; }},
        {"file name", [](TransferCheckInput& i) { i.file_name = "nodelist.z13"; }},
        {"size", [](TransferCheckInput& i) { i.file_size = 123457; }},
        {"date", [](TransferCheckInput& i) { i.file_date = "05 Mar 99  14:03:10"; }},
        {"node address", [](TransferCheckInput& i) { i.node_address = "2:5020/2"; }},
        {"own address", [](TransferCheckInput& i) { i.own_address = "2:5020/98"; }},
        {"transfer id", [](TransferCheckInput& i) { i.transfer_id = "x"; }},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh sample, so a difference can only come from the one field
        // it changes.
        TransferCheckInput in = sample_input("s3cret");
        c.change(in);
        EXPECT_NE(transfer_check_compute(in), base) << c.name;
    }
}

TEST(TransferCheck, WithoutPasswordIsTheCrcRegisterOfTheText) {
    TransferCheckInput in = sample_input("");
    char text[TRANSFER_CHECK_TEXT_MAX + 1];
    size_t n = transfer_check_text(in, text);
    EXPECT_EQ(transfer_check_compute(in), crc32_update(text, n, CRC32_START));
    // A null password must take the same path as an empty one.
    in.password = nullptr;
    EXPECT_EQ(transfer_check_compute(in), crc32_update(text, n, CRC32_START));
}

TEST(TransferCheck, TextIsCutAtItsLimit) {
    std::string long_name(600, 'n');
    TransferCheckInput in = sample_input("k");
    // The fields before the file name take 58 characters with their line ends, so the cut falls
    // inside the name, after 342 of its 600 letters. The pointer is only borrowed; long_name must
    // outlive the input.
    in.file_name = long_name.c_str();
    char text[TRANSFER_CHECK_TEXT_MAX + 1];
    EXPECT_EQ(transfer_check_text(in, text), size_t(TRANSFER_CHECK_TEXT_MAX));
    EXPECT_EQ(strlen(text), size_t(TRANSFER_CHECK_TEXT_MAX));
}

} // namespace
