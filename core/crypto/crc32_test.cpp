/*
 * Checks the two CRC conventions against known values and against Python's zlib. The first test
 * uses short fixed strings, the second a list of spans in one random buffer, which Python reads
 * from a temporary file. For each span the raw register is carried over a split and must equal the
 * complement of Python's value, while crc32_standard must give that value directly, both whole and
 * chained.
 */
#include "core/crypto/crc32.h"
#include "crypto_test_util.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

TEST(Crc32, RegisterAndStandardValueOfAbc) {
    crc32_init_table(CRC32_POLYNOMIAL);
    EXPECT_EQ(crc32_update("abc", 3, CRC32_START), 0xCADBBE3Du);
    EXPECT_EQ(crc32_standard("abc", 3), 0x352441C2u);
    EXPECT_EQ(crc32_update("", 0, CRC32_START), CRC32_START);
    EXPECT_EQ(crc32_standard("123456789", 9), 0xCBF43926u);
}

// The split counts from offset, not from the start of the buffer, and lies between 0 and length;
// at either end one of the two pieces is empty.
struct Span {
    size_t offset, length, split;
};

// python3's zlib.crc32 is the oracle: random buffers, odd offsets and lengths, split at random points
// so that the register is carried between calls exactly as the callers do.
TEST(Crc32, AgreesWithPythonZlibOnRandomSpans) {
    std::mt19937 rng(20260101);
    std::vector<unsigned char> data(70000);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    // The fixed spans cover the empty input, a single byte, lengths just around 8 and the whole
    // buffer; {3, 8, 8} leaves nothing for the second call.
    std::vector<Span> spans = {{0, 0, 0}, {0, 1, 0}, {1, 7, 3}, {3, 8, 8}, {5, 9, 4}, {0, 70000, 33333}};
    for (int i = 0; i < 60; ++i) {
        size_t off = rng() % 1000;
        // The length stays below what remains after off, so a span cannot run past the data.
        size_t len = rng() % (data.size() - off);
        if (i % 3 == 0) len %= 40;
        spans.push_back({off, len, len ? rng() % (len + 1) : 0});
    }
    std::string file = temp_file_with(data);
    std::ostringstream cmd;
    // The script prints one decimal number per span in argument order, and the loop below relies
    // on that order.
    cmd << "python3 -c 'import sys,zlib\nd=open(sys.argv[1],\"rb\").read()\nfor a in sys.argv[2:]:\n"
           " o,n=map(int,a.split(\",\"))\n print(zlib.crc32(d[o:o+n]))' "
        << file;
    for (const Span& s : spans)
        cmd << " " << s.offset << "," << s.length;
    std::istringstream out(run_capture(cmd.str()));
    unlink(file.c_str());
    for (const Span& s : spans) {
        uint32_t expected = 0;
        ASSERT_TRUE(out >> expected) << "python3 gave no answer";
        const unsigned char* p = data.data() + s.offset;
        uint32_t reg = crc32_update(p, s.split, CRC32_START);
        reg = crc32_update(p + s.split, s.length - s.split, reg);
        EXPECT_EQ(reg, ~expected) << s.offset << " " << s.length << " " << s.split;
        EXPECT_EQ(crc32_standard(p, s.length), expected);
        EXPECT_EQ(crc32_standard(p + s.split, s.length - s.split, crc32_standard(p, s.split)), expected);
    }
}

} // namespace
