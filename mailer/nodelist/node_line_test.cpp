/*
 * Checks how one nodelist line becomes a node, how addresses are ordered, and how the transport
 * records are laid out in bytes. Most of it is a table of lines run through
 * node_from_nodelist_line, whose send record is then read back through the binkp or e-mail view
 * that fits the expected kind. The layout tests at the end pin the offsets which those views rely
 * on. One test replaces the global account list and has to put it back, since the e-mail nodes
 * take their account mask from it.
 */
#include "mailer/nodelist/nodelist.h"

#include "core/config/config.h"
#include "core/config/node_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using NodePtr = std::unique_ptr<NodeRecord>;

// Turns the 12-byte online map back into slot numbers, the reverse of what read_online_map does.
// Slot s is bit s % 8 of byte s / 8, so slot 94 is bit 6 of byte 11. Call it for binkp nodes only,
// as it reads the bytes through the binkp view.
std::vector<int> online_slots(NodeRecord* node) {
    std::vector<int> slots;
    const uint8_t* map = NodeBinkpSettings{node->send.bytes.data()}.online_window();
    for (int s = 0; s < 96; s++)
        if (map[s / 8] >> (s % 8) & 1) slots.push_back(s);
    return slots;
}

// The defaults are expectations too: a binkp row without slots demands an empty online map, and an
// e-mail row without part_size demands 0. Fields of the other transport are not looked at.
struct LineCase {
    const char* label;
    const char* line; // after the second comma
    const char* name;
    unsigned kind;
    const char* target = ""; // binkp host or e-mail address
    std::vector<int> slots = {};
    unsigned protocol = 0, encoding = 0;
    uint32_t part_size = 0;
    const char* subject = "";
};

TEST(NodeFromLine, TableOfNodelistLines) {
    // Time letters worked through: "x" is (23 * 2 + 1) * 2 = 94 and "a" is 2, so Txa sets 94, 95,
    // 0 and 1, the end slot being left out. TCc runs from 8 up to 10. "Y" gives 24 * 4 = 96, past
    // the last slot, which ends the map before TAB is read. The overlong host has 56 characters,
    // and ":24555" makes it 62, more than the 60 bytes that lie before the online window.
    const LineCase cases[] = {
        {.label = "IBN with a port",
         .line = "binkp.example.org,Town,Anna_Bell,-Unpublished-,300,CM,IBN:24555",
         .name = "Anna Bell",
         .kind = NODE_KIND_BINKP,
         .target = "binkp.example.org:24555"},
        {.label = "BND without a port",
         .line = "f1.n280.z2.example.net,Town,Bo,-Unpublished-,300,BND",
         .name = "Bo",
         .kind = NODE_KIND_BINKP,
         .target = "f1.n280.z2.example.net"},
        {.label = "IBN without a dot in the system name",
         .line = "No_Dot_System,Town,Cy,-Unpublished-,300,CM,IBN:24555",
         .name = "Cy",
         .kind = NODE_KIND_NONE},
        // INA is not read: the host is the system name, as the IBN rule has it.
        {.label = "INA beside a dotted system name",
         .line = "binkp.example.org,Town,Ina,-Unpublished-,300,INA:other.example.net,IBN",
         .name = "Ina",
         .kind = NODE_KIND_BINKP,
         .target = "binkp.example.org"},
        {.label = "INA with a system name without a dot",
         .line = "Ina_System,Town,Ina,-Unpublished-,300,INA:binkp.example.org,IBN:24555",
         .name = "Ina",
         .kind = NODE_KIND_NONE},
        {.label = "TAB: 00:00 to 01:00",
         .line = "binkp.example.org,Town,Di,-Unpublished-,300,IBN,TAB",
         .name = "Di",
         .kind = NODE_KIND_BINKP,
         .target = "binkp.example.org",
         .slots = {0, 1, 2, 3}},
        {.label = "Txa wraps at midnight",
         .line = "binkp.example.org,Town,Ed,-Unpublished-,300,IBN,Txa",
         .name = "Ed",
         .kind = NODE_KIND_BINKP,
         .target = "binkp.example.org",
         .slots = {0, 1, 94, 95}},
        {.label = "TAA sets nothing",
         .line = "binkp.example.org,Town,Fe,-Unpublished-,300,IBN,TAA",
         .name = "Fe",
         .kind = NODE_KIND_BINKP,
         .target = "binkp.example.org"},
        {.label = "TYA and what follows it are ignored",
         .line = "binkp.example.org,Town,Gi,-Unpublished-,300,IBN,TYA,TAB",
         .name = "Gi",
         .kind = NODE_KIND_BINKP,
         .target = "binkp.example.org"},
        {.label = "two time flags",
         .line = "binkp.example.org,Town,Hu,-Unpublished-,300,IBN,TAB,TCc",
         .name = "Hu",
         .kind = NODE_KIND_BINKP,
         .target = "binkp.example.org",
         .slots = {0, 1, 2, 3, 8, 9}},
        {.label = "IMI with its address",
         .line = "Mail_Node,Town,Ida_Fox,-Unpublished-,300,IMI:ida@example.org",
         .name = "Ida Fox",
         .kind = NODE_KIND_MAIL,
         .target = "ida@example.org",
         .protocol = MAIL_PROTOCOL_FTN,
         .encoding = MAIL_ENCODING_BASE64,
         .subject = "FTN mail"},
        {.label = "IUC from IEM",
         .line = "Mail_Node,Town,Jo,-Unpublished-,300,IUC,IEM:jo@example.org,CM",
         .name = "Jo",
         .kind = NODE_KIND_MAIL,
         .target = "jo@example.org",
         .protocol = MAIL_PROTOCOL_FTN,
         .encoding = MAIL_ENCODING_UU,
         .subject = "FTN mail"},
        {.label = "ITX from the system name",
         .line = "kim@example.org,Town,Kim,-Unpublished-,300,ITX",
         .name = "Kim",
         .kind = NODE_KIND_MAIL,
         .target = "kim@example.org",
         .protocol = MAIL_PROTOCOL_TRANSX,
         .encoding = MAIL_ENCODING_TRANSX,
         .part_size = 30000},
        {.label = "ITX from the location",
         .line = "Mail_Node,lu@example.org,Lu,-Unpublished-,300,ITX",
         .name = "Lu",
         .kind = NODE_KIND_MAIL,
         .target = "lu@example.org",
         .protocol = MAIL_PROTOCOL_TRANSX,
         .encoding = MAIL_ENCODING_TRANSX,
         .part_size = 30000},
        {.label = "an e-mail flag without any address",
         .line = "Mail_Node,Town,Mo,-Unpublished-,300,IMI",
         .name = "Mo",
         .kind = NODE_KIND_NONE},
        {.label = "no Internet flag, CR LF cut",
         .line = "Plain,Town,Ned_Oak,31-10-1234567,9600,CM,XA\r\n",
         .name = "Ned Oak",
         .kind = NODE_KIND_NONE},
        {.label = "host and port beyond the host field",
         .line = "a-very-long-host-name.with.many.labels.in.it.example.org,Town,Ol,-,300,IBN:24555",
         .name = "Ol",
         .kind = NODE_KIND_NONE},
        {.label = "fewer fields than a line has",
         .line = "sys.example.org",
         .name = "",
         .kind = NODE_KIND_NONE},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.label);
        NodePtr node(node_from_nodelist_line(c.line, nullptr));
        // A fatal check, as every line below dereferences the node; it ends the whole table, not
        // just this row.
        ASSERT_TRUE(node);
        EXPECT_EQ(node->name, c.name);
        EXPECT_EQ(node->send_kind(), c.kind);
        // The line sets only the sending side; set_kinds gets the node's existing poll kind back
        // unchanged.
        EXPECT_EQ(node->poll_kind(), 0u);
        // The function is never told the address of the node, so it leaves the list empty.
        EXPECT_TRUE(node->addresses.empty());
        EXPECT_FALSE(node->loaded(SUB_PASSWORD));
        if (c.kind == NODE_KIND_BINKP) {
            // The views read at fixed offsets without knowing the length, so the size has to be
            // right before one is laid over the bytes.
            ASSERT_EQ(node->send.bytes.size(), NodeBinkpSettings::size);
            NodeBinkpSettings b{node->send.bytes.data()};
            EXPECT_STREQ(b.hosts(), c.target);
            EXPECT_EQ(b.timeout_seconds(), 60);
            EXPECT_EQ(b.block_size(), 4096);
            EXPECT_STREQ(b.domain(), "fidonet");
            EXPECT_EQ(online_slots(node.get()), c.slots);
        } else if (c.kind == NODE_KIND_MAIL) {
            ASSERT_EQ(node->send.bytes.size(), NodeMailSettings::size);
            NodeMailSettings m{node->send.bytes.data()};
            EXPECT_STREQ(m.address(), c.target);
            EXPECT_EQ(m.style(), c.protocol);
            EXPECT_EQ(m.encoding(), c.encoding);
            // Only the ITX style sets a limit, 30000. For the others the 0 comes from the
            // zero-filled record.
            EXPECT_EQ(m.part_limit(), c.part_size);
            EXPECT_STREQ(m.subject_tag(), c.subject);
        } else {
            // Without a transport the record is never allocated, so there is nothing for a view to
            // read.
            EXPECT_TRUE(node->send.bytes.empty());
        }
    }
}

// The password argument ends up as the session password and the other texts stay empty. An empty
// string counts like null: the password page is not loaded at all.
TEST(NodeFromLine, PasswordGivesTheSessionPassword) {
    NodePtr node(node_from_nodelist_line("binkp.example.org,Town,Pat,-,300,IBN", "Secret"));
    ASSERT_TRUE(node->loaded(SUB_PASSWORD));
    EXPECT_EQ(node->passwords.texts[NODE_PASSWORD_SESSION], "Secret");
    EXPECT_EQ(node->passwords.texts[NODE_PASSWORD_TAVFIX], "");
    NodePtr none(node_from_nodelist_line("binkp.example.org,Town,Pat,-,300,IBN", ""));
    EXPECT_FALSE(none->loaded(SUB_PASSWORD));
}

TEST(NodeFromLine, MailAccountMaskIsTheFirstDefaultAccount) {
    // The account list is global, so it is saved here and restored in the last line. The checks
    // between are EXPECT ones, which do not return on failure, so the restore is still reached.
    std::vector<MailAccount> saved = g_config.accounts;
    g_config.accounts.assign(3, MailAccount{});
    g_config.accounts[1].set_group_sender(1);
    g_config.accounts[2].set_group_sender(1);
    NodePtr node(node_from_nodelist_line("M,Town,Q,-,300,IMI:q@example.org", nullptr));
    // Accounts 1 and 2 both qualify, but the search stops at the first: 1 << 1 = 2, not 6.
    EXPECT_EQ(NodeMailSettings{node->send.bytes.data()}.account_mask(), 2u);
    // With no qualifying account the mask stays 0, and the e-mail node is made all the same.
    g_config.accounts.assign(1, MailAccount{});
    NodePtr none(node_from_nodelist_line("M,Town,Q,-,300,IMI:q@example.org", nullptr));
    EXPECT_EQ(NodeMailSettings{none->send.bytes.data()}.account_mask(), 0u);
    g_config.accounts = saved;
}

TEST(NodeFromLine, AddressOrder) {
    // Zone weighs most: c has 65535 in net, node and point and still sorts before a, because its
    // zone is 1 and not 2. The first member is not part of the comparison.
    const FtnAddress a{0, 2, 280, 1, 0}, b{0, 2, 280, 1, 5}, c{0, 1, 65535, 65535, 65535}, d{0, 2, 280, 1, 0};
    EXPECT_EQ(address_order(&a, &b), -1);
    EXPECT_EQ(address_order(&b, &a), 1);
    EXPECT_EQ(address_order(&c, &a), -1);
    EXPECT_EQ(address_order(&a, &d), 0);
    const FtnAddress high{0, 0x8000, 0, 0, 0}, low{0, 0x7FFF, 0, 0, 0};
    EXPECT_EQ(address_order(&high, &low), 1); // unsigned, not signed 16-bit
}

// Both sides must agree on the sizes, or the loader would take too few or too many bytes for a
// record.
TEST(NodeTransportRecords, SizesAsTheNodeLoaderReadsThem) {
    EXPECT_EQ(node_send_record_size(NODE_KIND_MAIL), NodeMailSettings::size);
    EXPECT_EQ(node_send_record_size(NODE_KIND_BINKP), NodeBinkpSettings::size);
    EXPECT_EQ(node_poll_record_size(NODE_KIND_BINKP), NodeBinkpSettings::size);
}

// Writes through the setters and looks at the raw bytes, so a moved field shows up even when
// setter and getter still agree with each other. Several fields start at odd offsets, so the
// layout cannot be replaced by a plain struct with padding.
TEST(NodeTransportRecords, FieldOffsets) {
    uint8_t mail[NodeMailSettings::size] = {};
    NodeMailSettings m{mail};
    m.set_encoding(3);
    m.set_style(4);
    m.set_wide_alphabet(1);
    m.set_address("a@b");
    m.set_subject_tag("tag");
    m.set_part_limit(0x01020304);
    m.set_account_mask(0x80000001);
    // Three settings share the first byte: encoding from bit 1, style from bit 3, the alphabet
    // flag in bit 7. Here 0x80 + 32 + 6 = 0xA6.
    EXPECT_EQ(mail[0], 0x80 | 4 << 3 | 3 << 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mail + 3)), "a@b");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mail + 103)), "tag");
    // Low byte first: 0x01020304 puts 0x04 at 153 and 0x01 at 156. The account mask follows
    // directly at 157.
    EXPECT_EQ(mail[153], 0x04);
    EXPECT_EQ(mail[156], 0x01);
    EXPECT_EQ(mail[157], 0x01);
    EXPECT_EQ(mail[160], 0x80);

    uint8_t binkp[NodeBinkpSettings::size] = {};
    NodeBinkpSettings b{binkp};
    b.set_hosts("h");
    b.online_window()[0] = 0xAA;
    b.set_domain("fidonet");
    b.set_timeout_seconds(60);
    b.set_block_size(0x1234);
    b.set_nr_asked(1);
    EXPECT_EQ(binkp[0], 'h');
    // The window takes bytes 60 to 71, 96 slots / 8 = 12 bytes, and the domain starts right after
    // it.
    EXPECT_EQ(binkp[60], 0xAA);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(binkp + 72)), "fidonet");
    EXPECT_EQ(binkp[100], 60);
    // Block size is two bytes, low one first, directly behind the timeout byte: 0x1234 is stored
    // as 0x34, 0x12.
    EXPECT_EQ(binkp[101], 0x34);
    EXPECT_EQ(binkp[102], 0x12);
    EXPECT_EQ(binkp[103], 1);
}

} // namespace
