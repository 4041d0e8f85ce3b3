/*
 * Looks addresses up through each kind of nodelist index and compares the nodes with fixed
 * expectations. The fixture writes the raw nodelist.123 first; a test then writes its index files
 * beside it and passes a find function and a table of cases to run_cases, which hands every node
 * that should exist to expect_node. Index files must be in place before a lookup or a call of
 * nodelist_index_kind, because the answer depends on what the directory holds. The last tests put
 * several indexes side by side, or none, and go through nodelist_lookup, which takes no index
 * kind.
 */
#include "mailer/nodelist/nodelist.h"
#include "mailer/nodelist/nodelist_test_util.h"

#include "core/config/node_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace nodelist_fixture;

namespace {

using NodePtr = std::unique_ptr<NodeRecord>;

// A null session_password is itself an expectation: the password page must then not be loaded. The
// target is compared for binkp and e-mail nodes only, so a node without transport leaves it empty.
struct Expect {
    const char* name;
    unsigned kind;
    const char* target = ""; // binkp host or e-mail address
    const char* session_password = nullptr;
};

// Expectations shared by the tests, all without a password. Version 7 declares its own for two
// addresses, where the index supplies a session password.
const Expect NODE_A1{.name = "Anna Bell", .kind = NODE_KIND_BINKP, .target = "binkp.example.org:24555"};
const Expect NODE_A1P5{.name = "Pete Five", .kind = NODE_KIND_MAIL, .target = "pete@example.org"};
const Expect NODE_A2{.name = "Bob Carr", .kind = NODE_KIND_MAIL, .target = "bob@example.org"};
const Expect NODE_A3{.name = "Carl Dunn", .kind = NODE_KIND_NONE};
const Expect NODE_A281{.name = "Dora Eck", .kind = NODE_KIND_BINKP, .target = "other.example.net"};

// The ASSERT lines return from this function only, so after a missing node run_cases still goes on
// to its next case.
void expect_node(NodeRecord* node, const Expect& e) {
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name, e.name);
    EXPECT_EQ(node->send_kind(), e.kind);
    if (e.kind == NODE_KIND_BINKP) {
        // The send record is raw bytes; the expected kind decides which settings view reads them.
        EXPECT_STREQ(NodeBinkpSettings{node->send.bytes.data()}.hosts(), e.target);
    }
    if (e.kind == NODE_KIND_MAIL) {
        EXPECT_STREQ(NodeMailSettings{node->send.bytes.data()}.address(), e.target);
    }
    if (e.session_password) {
        ASSERT_TRUE(node->loaded(SUB_PASSWORD));
        EXPECT_EQ(node->passwords.texts[NODE_PASSWORD_SESSION], e.session_password);
    } else {
        EXPECT_FALSE(node->loaded(SUB_PASSWORD));
    }
}

struct LookupCase {
    const char* label;
    FtnAddress address;
    const Expect* expect; // null: no node
};

void run_cases(const std::function<NodeRecord*(const FtnAddress*)>& find,
               std::initializer_list<LookupCase> cases) {
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The find functions hand over ownership: the record is deleted at the end of each round,
        // so a lookup must return a fresh one and not a pointer into a cache.
        NodePtr node(find(&c.address));
        if (!c.expect) {
            EXPECT_EQ(node, nullptr);
            continue;
        }
        expect_node(node.get(), *c.expect);
    }
}

struct IndexTest : ::testing::Test {
    Dir dir;
    ListFile list = list_file();
    // Runs before each test body, so the raw list is there when the index writers and lookups need
    // it.
    void SetUp() override { write_file(dir / "nodelist.123", list.text); }
};

TEST_F(IndexTest, Version7) {
    write_v7();
    const Expect a2{
        .name = "Bob Carr", .kind = NODE_KIND_MAIL, .target = "bob@example.org", .session_password = "Mail1"};
    // Unlike NODE_A3, this entry is expected with an upper-case name of 25 characters and a
    // password but no transport: without a raw line there are no flags to make one from.
    const Expect a3{
        .name = "CARL DUNN WHOSE NAME IS R", .kind = NODE_KIND_NONE, .session_password = "Secret"};
    run_cases(nodelist_find_v7, {
                                    {.label = "first child", .address = A1, .expect = &NODE_A1},
                                    {.label = "8-byte key", .address = A1P5, .expect = &NODE_A1P5},
                                    {.label = "key in the index block", .address = A2, .expect = &a2},
                                    {.label = "no raw line", .address = A3, .expect = &a3},
                                    {.label = "past the last key", .address = A281, .expect = &NODE_A281},
                                    {.label = "not listed", .address = MISSING, .expect = nullptr},
                                });
    EXPECT_EQ(nodelist_index_kind(), NODELIST_V7);
}

TEST_F(IndexTest, FrontDoor) {
    write_fdx(list, "fd");
    // nodelist_find_fdx also takes the index kind, so the lambda fixes it to give run_cases a
    // function of one argument.
    auto find = [](const FtnAddress* a) { return nodelist_find_fdx(a, NODELIST_FDX); };
    run_cases(find, {
                        {.label = "in the root", .address = A1, .expect = &NODE_A1},
                        {.label = "private point list", .address = A1P5, .expect = &NODE_A1P5},
                        {.label = "listed without a line", .address = A2, .expect = nullptr},
                        {.label = "in the nodelist", .address = A3, .expect = &NODE_A3},
                        {.label = "private net list", .address = A281, .expect = &NODE_A281},
                        {.label = "below every key", .address = FtnAddress{0, 1, 1, 1, 0}, .expect = nullptr},
                        {.label = "not listed", .address = MISSING, .expect = nullptr},
                    });
    EXPECT_EQ(nodelist_index_kind(), NODELIST_FDX);
}

TEST_F(IndexTest, FrontDoorWithImPrefix) {
    write_fdx(list, "im");
    // The control file is empty, so its presence alone has to be enough here. It must exist before
    // the kind is asked for.
    write_file(dir / "imnode.ctl", "");
    EXPECT_EQ(nodelist_index_kind(), NODELIST_FDX_IM);
    run_cases(nodelist_lookup, {{.label = "private net list", .address = A281, .expect = &NODE_A281}});
}

TEST_F(IndexTest, NodelistIdx) {
    write_idx(list);
    // The last two rows fail in different ways: one net is known but its run holds no such node,
    // the other, 2:282/1, is in a net that the index lacks.
    run_cases(nodelist_find_idx,
              {
                  {.label = "first of the run", .address = A1, .expect = &NODE_A1},
                  {.label = "point", .address = A1P5, .expect = &NODE_A1P5},
                  {.label = "e-mail", .address = A2, .expect = &NODE_A2},
                  {.label = "last of the run", .address = A3, .expect = &NODE_A3},
                  {.label = "second net", .address = A281, .expect = &NODE_A281},
                  {.label = "run ends", .address = MISSING, .expect = nullptr},
                  {.label = "no such net", .address = FtnAddress{0, 2, 282, 1, 0}, .expect = nullptr},
              });
    EXPECT_EQ(nodelist_index_kind(), NODELIST_IDX);
}

TEST_F(IndexTest, NodeindxSg) {
    write_sg();
    // There is no row for a point, so this test shows nothing about points in this index.
    run_cases(nodelist_find_sg, {
                                    {.label = "first record", .address = A1, .expect = &NODE_A1},
                                    {.label = "e-mail", .address = A2, .expect = &NODE_A2},
                                    {.label = "plain", .address = A3, .expect = &NODE_A3},
                                    {.label = "last record", .address = A281, .expect = &NODE_A281},
                                    {.label = "not listed", .address = MISSING, .expect = nullptr},
                                });
    EXPECT_EQ(nodelist_index_kind(), NODELIST_SG);
}

TEST_F(IndexTest, Goldnode) {
    write_goldnode(list);
    // An entry in the index is not enough: if its line is missing or commented out, the lookup
    // gives null and not a partly filled node.
    run_cases(nodelist_find_goldnode,
              {
                  {.label = "first", .address = A1, .expect = &NODE_A1},
                  {.label = "point", .address = A1P5, .expect = &NODE_A1P5},
                  {.label = "no line", .address = A2, .expect = nullptr},
                  {.label = "commented-out line", .address = A3, .expect = nullptr},
                  {.label = "last", .address = A281, .expect = &NODE_A281},
                  {.label = "between two", .address = MISSING, .expect = nullptr},
                  {.label = "below all", .address = FtnAddress{0, 1, 1, 1, 0}, .expect = nullptr},
              });
    EXPECT_EQ(nodelist_index_kind(), NODELIST_GOLDED);
}

// The smallest index, built by hand: one key, with one search that ends below it and one that ends
// above it. Both must stop with null instead of running off the single entry.
TEST_F(IndexTest, GoldnodeOfOneEntry) {
    Bytes gxn, gxa;
    put32(gxn, 0, uint32_t(list.a3));
    put16(gxn, 4, A3.zone);
    put16(gxn, 6, A3.net);
    put16(gxn, 8, A3.node);
    put16(gxn, 10, 0);
    // Byte 47 is the last one written, which makes the record 48 bytes long.
    put8(gxn, 47, 0);
    put32(gxa, 0, 0);
    write_file(dir / "goldnode.gxn", gxn);
    write_file(dir / "goldnode.gxa", gxa);
    write_file(dir / "goldnode.gxl", "nodelist.123\n");
    run_cases(nodelist_find_goldnode, {{.label = "the one", .address = A3, .expect = &NODE_A3},
                                       {.label = "below", .address = A1, .expect = nullptr},
                                       {.label = "above", .address = A281, .expect = nullptr}});
}

TEST_F(IndexTest, KindOrderAndNone) {
    // nodelist.123 already exists at this point, so a raw list without an index counts as no
    // index.
    EXPECT_EQ(nodelist_index_kind(), NODELIST_NONE);
    EXPECT_EQ(nodelist_lookup(&A1), nullptr);
    write_goldnode(list);
    write_sg();
    write_idx(list);
    write_fdx(list, "fd");
    // The kind was NONE a moment ago, so it must be worked out again and not kept from the first
    // call. FrontDoor wins over the three others present; their order among themselves is not
    // checked.
    EXPECT_EQ(nodelist_index_kind(), NODELIST_FDX);
    write_v7();
    // Both Version 7 and FrontDoor: only the Version 7 index is used (it has a password for 2:280/2).
    EXPECT_EQ(nodelist_index_kind(), NODELIST_V7);
    // This address tells the two indexes apart: the FrontDoor test gets null for it, so a node
    // with a password can only come from Version 7.
    NodePtr node(nodelist_lookup(&A2));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->passwords.texts[NODE_PASSWORD_SESSION], "Mail1");
}

TEST_F(IndexTest, DirectoryWithoutTrailingSeparator) {
    write_idx(list);
    // The path is given as it stands, so the lookup has to put the separator before the file names
    // itself.
    g_config.set_nodelist_dir(dir.path.c_str());
    run_cases(nodelist_lookup, {{.label = "found", .address = A2, .expect = &NODE_A2}});
}

} // namespace
