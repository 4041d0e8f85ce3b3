// Bounded mutation runs over each index kind: damaged indexes must give a node or none, never a
// read outside their data (the sanitizers watch) and never an endless walk. A look-up only reads: the
// damaged file is byte for byte what was written.
#include "mailer/nodelist/nodelist.h"
#include "mailer/nodelist/nodelist_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

using namespace nodelist_fixture;

namespace {

// Damages one file of an index at a time and runs its reader for six addresses, one of them not in
// the list. The mutation routine picks one of four kinds of damage, and the shared loop writes the
// damaged copy, searches, compares the file and puts the original back. Seeds are fixed, so a
// failing round can be repeated. A last test mutates nodelist lines in memory and feeds them
// straight to the line parser.
const int ROUNDS = 300;

// Flips bytes, writes extreme counts and offsets, or cuts the file short.
Bytes mutate(const Bytes& original, std::mt19937& rng) {
    Bytes b = original;
    if (b.empty()) return b;
    // Relies on the check for empty data above: with a size of 0 the upper bound would wrap to the
    // largest size_t.
    std::uniform_int_distribution<size_t> pos(0, b.size() - 1);
    switch (rng() % 4) {
    case 0:
        for (int i = 0, n = 1 + int(rng() % 8); i < n; i++)
            b[pos(rng)] = uint8_t(rng());
        break;
    case 1: { // a count or offset at its largest
        size_t at = pos(rng);
        // Four bytes cover a 32-bit field; near the end of the data fewer are written.
        for (size_t i = at; i < at + 4 && i < b.size(); i++)
            b[i] = 0xFF;
        break;
    }
    case 2: { // a small value where a count might be
        size_t at = pos(rng);
        // With the next byte zeroed this forms a little-endian 16-bit number from 0 to 39.
        b[at] = uint8_t(rng() % 40);
        if (at + 1 < b.size()) b[at + 1] = 0;
        break;
    }
    default:
        // The new length is 0 to size - 1, so the file does get shorter and may end up empty.
        b.resize(pos(rng));
    }
    return b;
}

void fuzz_files(const std::vector<std::string>& names,
                const std::function<NodeRecord*(const FtnAddress*)>& find, unsigned seed) {
    std::string dir = g_config.nodelist_dir();
    std::vector<Bytes> originals;
    for (const std::string& n : names)
        originals.push_back(read_file(dir + n));
    std::mt19937 rng(seed);
    for (int round = 0; round < ROUNDS; round++) {
        size_t which = rng() % names.size();
        Bytes damaged = mutate(originals[which], rng);
        write_file(dir + names[which], damaged);
        for (const FtnAddress& a : {A1, A1P5, A2, A3, A281, MISSING})
            std::unique_ptr<NodeRecord>(find(&a));
        ASSERT_EQ(read_file(dir + names[which]), damaged) << names[which] << " round " << round;
        // Restored after each round, so damage does not pile up and a failure comes from a single
        // mutation.
        write_file(dir + names[which], originals[which]);
    }
}

struct FuzzTest : ::testing::Test {
    Dir dir;
    ListFile list = list_file();
    // The raw list has to exist as well, because the indexes hold offsets into it.
    void SetUp() override { write_file(dir / "nodelist.123", list.text); }
};

TEST_F(FuzzTest, Version7) {
    write_v7();
    fuzz_files({"nodex.ndx", "nodex.dat", "nodex.dtp"}, nodelist_find_v7, 7);
}

TEST_F(FuzzTest, FrontDoor) {
    // The "fd" prefix has to match NODELIST_FDX, for which the reader opens "fdnet.pvt".
    write_fdx(list, "fd");
    fuzz_files(
        {"nodelist.fdx", "fdnet.pvt"}, [](const FtnAddress* a) { return nodelist_find_fdx(a, NODELIST_FDX); },
        1);
}

TEST_F(FuzzTest, NodelistIdx) {
    write_idx(list);
    fuzz_files({"nodelist.idx"}, nodelist_find_idx, 4);
}

TEST_F(FuzzTest, NodeindxSg) {
    write_sg();
    fuzz_files({"nodeindx.sg", "nodelist.sg"}, nodelist_find_sg, 5);
}

TEST_F(FuzzTest, Goldnode) {
    write_goldnode(list);
    fuzz_files({"goldnode.gxa", "goldnode.gxn", "goldnode.gxl"}, nodelist_find_goldnode, 6);
}

TEST(FuzzLine, NodelistLines) {
    std::mt19937 rng(126);
    const std::string alphabet = ",:.@_TAaXxYZIBNDMUCTEQ0123456789 \r\n";
    const std::string seeds[] = {LINE_A1 + 3, LINE_A2 + 3, LINE_A281 + 3,
                                 "x.y,a@b,c,d,e,IBN:1,TAB,Txa,IEM:q@r,ITX"};
    for (int round = 0; round < 3000; round++) {
        std::string line = seeds[rng() % 4];
        // Erasing can empty the line, and a position modulo a size of 0 would be a division by
        // zero, hence the second condition.
        for (int i = 0, n = 1 + int(rng() % 6); i < n && !line.empty(); i++) {
            size_t at = rng() % line.size();
            char c = alphabet[rng() % alphabet.size()];
            // Insert, overwrite and erase come out at about a third each: one in three inserts,
            // and the rest is split in half.
            if (rng() % 3 == 0)
                line.insert(at, 1, c);
            else if (rng() % 2)
                line[at] = c;
            else
                line.erase(at, 1 + rng() % 8);
        }
        if (rng() % 10 == 0) line.append(300, 'x');
        std::unique_ptr<NodeRecord> node(node_from_nodelist_line(line.c_str(), rng() % 2 ? "pw" : nullptr));
        // The parser has to return a node for any text, however broken.
        ASSERT_TRUE(node);
        if (node->send_kind() == NODE_KIND_BINKP) {
            ASSERT_EQ(node->send.bytes.size(), 115u);
            // A NUL must stand within the first 60 bytes, so the text there is terminated even
            // after 300 extra characters.
            EXPECT_LT(strnlen(reinterpret_cast<const char*>(node->send.bytes.data()), 60), 60u);
        }
    }
}

} // namespace
