/*
 * Checks address building, address parsing and the loading of the gateway configuration against
 * results worked out by hand. The fixture points the program at a temporary home and fills the
 * global account, AKA and domain tables, which the code under test reads. The tests of the file
 * layout and of the checks at load put gateway.tav together byte by byte, so they do not lean on
 * the program's own saving. The shared copy outlives a single query, so a test that replaces the
 * file has to unload before it asks again. The last test saves through the program instead, then
 * reads from eight threads while the copy is swapped beneath them.
 */
#include "mail/gateway/gateway.h"

#include "core/config/config.h"
#include "core/log/log.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace {

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the caller loads it. A file that cannot be opened gives no error here; it shows only in
// the checks that follow.
void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Builds a raw table entry: the zone in bytes 0-1, low byte first (99 gives 99, 0), and the name
// from byte 2. strncpy pads a short name with zeros up to 28 characters; a name of 28 or more
// would get no terminator from it.
DomainEntry domain(uint16_t zone, const char* name) {
    DomainEntry d{};
    d.bytes[0] = uint8_t(zone);
    d.bytes[1] = uint8_t(zone >> 8);
    strncpy(reinterpret_cast<char*>(d.bytes + 2), name, 28);
    return d;
}

// A home with three mail accounts (address styles 0, 2, 3), the domain table and the own AKAs.
struct GatewayHome : ::testing::Test {
    // Has to stand before home, whose initialiser reads tmp.path; members are initialised in the
    // order of their declaration.
    TempDir tmp;
    std::string home = tmp.path;
    // The fields are domain, zone, net, node and point. Node 100 is the system's own address,
    // while the gateway's AKA in the test files is node 999, so the two kinds can be told apart.
    std::vector<FtnAddress> own = {{0, 2, 5020, 100, 0}};
    // The position counted from 1 is the domain index the parser returns: 1 for fidonet in zone 1,
    // 2 for fidonet in zone 2, 3 for othernet. The same name stands twice so that the zone has to
    // decide between the two.
    std::vector<DomainEntry> domains = {domain(1, "fidonet"), domain(2, "fidonet"), domain(99, "othernet")};

    // The home is set before anything can load, so gateway.tav is looked for in the temporary
    // directory. The unload drops a copy an earlier test may have left in the process, which would
    // otherwise answer in place of this test's file.
    void SetUp() override {
        config_set_home(home.c_str());
        // Three fresh accounts, so nothing set by an earlier test stays. Bit i of an entry's
        // account mask names accounts[i], so masks 1, 2 and 4 pick styles 0, 2 and 3.
        g_config.accounts.assign(3, MailAccount{});
        const char* names[] = {"example.org", "percent.org", "bang.org"};
        unsigned styles[] = {0, 2, 3};
        for (int i = 0; i < 3; i++) {
            g_config.accounts[i].set_domain(names[i]);
            g_config.accounts[i].set_address_style(styles[i]);
        }
        address_set_tables(own, {}, domains);
        unload_gateway_config();
    }
    // Unloads first, because freeing a copy may still write a changed news state; the home is
    // still there, as the fixture's members are destroyed only after this method. The global
    // tables are emptied so that later tests do not see these accounts and domains.
    void TearDown() override {
        unload_gateway_config();
        address_set_tables({}, {}, {});
        g_config.accounts.clear();
    }
    std::string path(const char* name) const { return home + "/" + name; }
};

// ---- Address forms ----

using AddressForms = GatewayHome;

// For type 4, style 2, the row with a point is put together as "%", then "p2.f1.n5020.z2",
// ".gate", the separator "@" and "percent.org". With mask 6 both bits 1 and 2 are set and the
// lower one wins, which gives percent.org and not bang.org.
TEST_F(AddressForms, SuffixOfAnFtnUser) {
    const FtnAddress with_point{0, 2, 5020, 1, 2}, no_point{0, 2, 5020, 1, 0};
    struct Case {
        const char* name;
        uint8_t type;
        // Null in the type-5 row: only type 4 puts the FTN address into the suffix, so the other
        // types must not read it.
        const FtnAddress* address;
        const char* subdomain;
        uint32_t mask; // account 0: style 0, account 1: style 2, account 2: style 3
        const char* want;
        // The rows leave this at 1, also the one without an account: a missing account shortens
        // the suffix but is no failure.
        int result = 1;
    } cases[] = {
        {.name = "type 4, point, style 0",
         .type = 4,
         .address = &with_point,
         .subdomain = "gate",
         .mask = 1,
         .want = "@p2.f1.n5020.z2.gate.example.org"},
        {.name = "type 4, point, style 2",
         .type = 4,
         .address = &with_point,
         .subdomain = "gate",
         .mask = 2,
         .want = "%p2.f1.n5020.z2.gate@percent.org"},
        {.name = "type 4, point, style 3",
         .type = 4,
         .address = &with_point,
         .subdomain = "gate",
         .mask = 4,
         .want = "!p2.f1.n5020.z2.gate@bang.org"},
        {.name = "type 4, no point",
         .type = 4,
         .address = &no_point,
         .subdomain = "gate",
         .mask = 1,
         .want = "@f1.n5020.z2.gate.example.org"},
        {.name = "type 4, empty subdomain",
         .type = 4,
         .address = &with_point,
         .subdomain = "",
         .mask = 1,
         .want = "@p2.f1.n5020.z2.example.org"},
        {.name = "type 4, empty subdomain, style 2",
         .type = 4,
         .address = &no_point,
         .subdomain = "",
         .mask = 2,
         .want = "%f1.n5020.z2@percent.org"},
        {.name = "type 4, lowest account bit counts",
         .type = 4,
         .address = &no_point,
         .subdomain = "",
         .mask = 6,
         .want = "%f1.n5020.z2@percent.org"},
        {.name = "type 4 with packet kind bits",
         .type = 0x44,
         .address = &no_point,
         .subdomain = "",
         .mask = 1,
         .want = "@f1.n5020.z2.example.org"},
        {.name = "type 0, subdomain",
         .type = 0,
         .address = &with_point,
         .subdomain = "fido",
         .mask = 1,
         .want = "@fido.example.org"},
        {.name = "type 3, subdomain, style 3",
         .type = 3,
         .address = &with_point,
         .subdomain = "echo",
         .mask = 4,
         .want = "!echo@bang.org"},
        {.name = "type 0, no subdomain",
         .type = 0,
         .address = &with_point,
         .subdomain = "",
         .mask = 1,
         .want = "@example.org"},
        {.name = "type 5, no subdomain, style 2",
         .type = 5,
         .address = nullptr,
         .subdomain = "",
         .mask = 2,
         .want = "@percent.org"},
        {.name = "type 4 without an account",
         .type = 4,
         .address = &with_point,
         .subdomain = "gate",
         .mask = 0,
         .want = "@p2.f1.n5020.z2.gate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayEntry e;
        // The byte holds more than the type: 0x44 must give the same form as 4, so the bits above
        // the type may not take part in the comparison.
        e.set_type_byte(c.type);
        e.set_account_mask(c.mask);
        e.lines[2] = c.subdomain;
        // Filled beforehand to show that the function replaces the text and does not append to it.
        std::string out = "stale";
        EXPECT_EQ(build_gateway_internet_address(out, e, c.address, "@"), c.result);
        EXPECT_EQ(out, c.want);
    }
    // The entry would give a full type-4 suffix but for its usable mark, so the mark alone has to
    // cause the 0. The stale text must be cleared too, or a caller that ignores the result would
    // send with an old suffix.
    GatewayEntry unusable;
    unusable.set_type_byte(4);
    unusable.usable = false;
    std::string out = "stale";
    EXPECT_EQ(build_gateway_internet_address(out, unusable, &with_point, "@"), 0);
    EXPECT_EQ(out, "");
}

// Traced for "f3.z99.othernet": node 3, no net part so net 1 stays, zone 99, then the name found
// in the third table entry gives 3. In "f1.n5020x.z2.fidonet" the net has no terminator, so
// scanning stops there: node 1 is taken, the zone stays 1, and "n5020x.z2.fidonet" is no domain
// name.
TEST_F(AddressForms, DomainStyleAddressesParsed) {
    // No text below gives a point of 9, so a 9 in the expected address shows that an absent point
    // kept its old value.
    const FtnAddress start{0, 1, 1, 1, 9};
    struct Case {
        const char* text;
        int result;
        FtnAddress want;
    } cases[] = {
        {.text = "p2.f1.n5020.z2.fidonet.org>", .result = 2, .want = {2, 2, 5020, 1, 2}},
        {.text = "f1.n5020.z2.fidonet.org>", .result = 2, .want = {2, 2, 5020, 1, 9}},
        {.text = "z2.fidonet.org>", .result = 2, .want = {2, 2, 1, 1, 9}},
        {.text = "n5020.z2.fidonet", .result = 2, .want = {2, 2, 5020, 1, 9}},
        {.text = "z2.fidonet>", .result = 2, .want = {2, 2, 1, 1, 9}},
        {.text = "f1.n5020.z1.fidonet.org", .result = 1, .want = {1, 1, 5020, 1, 9}}, // the zone's own entry
        {.text = "F1.N5020.Z2.FidoNet.Org>", .result = 2, .want = {2, 2, 5020, 1, 9}},
        {.text = "z2@fidonet.org", .result = 2, .want = {2, 2, 1, 1, 9}},
        {.text = "f3.z99.othernet", .result = 3, .want = {3, 99, 1, 3, 9}},
        {.text = "", .result = 0, .want = {0, 1, 1, 1, 9}},
        {.text = "f1.n5020.z2.unknown.org", .result = 0, .want = {0, 2, 5020, 1, 9}},
        {.text = "z2.fidonetwork.org", .result = 0, .want = {0, 2, 1, 1, 9}}, // a name must end where it ends
        // wrong order: only the zone stands where it may, the rest is no domain
        {.text = "z2.n5020.f1.fidonet", .result = 0, .want = {0, 2, 1, 1, 9}},
        // a number without its terminator: passed over, scanning stays
        {.text = "p2f1.n5020.z2.fidonet", .result = 0, .want = {0, 1, 1, 1, 9}},
        {.text = "f1.n5020x.z2.fidonet", .result = 0, .want = {0, 1, 1, 1, 9}},
        {.text = "f1.n5020.z2", .result = 0, .want = {0, 1, 5020, 1, 9}},
        {.text = "p.f1.n2.z2.fidonet", .result = 0, .want = {0, 1, 1, 1, 9}},
        // out of range: refused, nothing changed
        {.text = "p70000.f1.n5020.z2.fidonet.org>", .result = -1, .want = start},
        {.text = "f1.n5020.z65536.fidonet", .result = -1, .want = start},
        {.text = "f99999999999999999999.n1.z2.fidonet", .result = -1, .want = start},
        {.text = "p65535.f0.n0.z2.fidonet", .result = 2, .want = {2, 2, 0, 0, 65535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh copy for each case, as the parser leaves absent parts alone and values of the
        // case before would otherwise shine through.
        FtnAddress a = start;
        EXPECT_EQ(parse_ftn_domain_address(c.text, &a), c.result);
        // Compares the whole structure, so the stored domain and the untouched parts are checked
        // along with the parts the text names.
        EXPECT_EQ(0, memcmp(&a, &c.want, sizeof a))
            << a.domain << " " << a.zone << ":" << a.net << "/" << a.node << "." << a.point;
    }
}

TEST_F(AddressForms, RoutedAddressesMadePlain) {
    struct Case {
        int account; // -1 none
        const char* in;
        const char* want;
    } cases[] = {
        {.account = 1, .in = "user%p2.f1.n5020.z2@gate.org", .want = "user@p2.f1.n5020.z2.gate.org"},
        {.account = 2, .in = "user!p2.f1.n5020.z2@gate.org", .want = "user@p2.f1.n5020.z2.gate.org"},
        {.account = 1, .in = "user%host", .want = "user@host"},
        {.account = 1, .in = "a%b%c@d@e", .want = "a@b%c.d@e"},
        {.account = 1, .in = "user@gate.org", .want = "user@gate.org"},
        {.account = 2, .in = "user%x@gate.org", .want = "user%x@gate.org"},
        {.account = 0, .in = "user%x@gate.org", .want = "user%x@gate.org"},
        {.account = -1, .in = "user%x@gate.org", .want = "user%x@gate.org"},
        {.account = 1, .in = "", .want = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        // The index is cast only after the test for -1, which stands for no account and is passed
        // as null.
        normalise_routed_address(s, c.account < 0 ? nullptr : &g_config.accounts[size_t(c.account)]);
        EXPECT_EQ(s, c.want);
    }
}

// Runs without the fixture, so it sets the domain table itself and empties it at the end. The name
// "f" is also the letter of the node part, and "z.net" starts with the zone letter and holds a
// point, so names and address parts can be mistaken for each other.
TEST(AddressFuzz, BoundedRunOfTheDomainParser) {
    std::vector<DomainEntry> domains = {domain(2, "fidonet"), domain(2, "f"), domain(3, "z.net")};
    address_set_tables({}, {}, domains);
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(2026);
    // "9", "." and ">" stand more than once to be drawn more often, which makes long numbers and
    // finished parts likelier. The terminating zero is left out of the draw below, so c_str()
    // hands over the text in its full length.
    const char alphabet[] = "pfnzPFNZ0123456789999..@>>fidonet\x01 \xff";
    for (int round = 0; round < 20000; round++) {
        std::string text;
        size_t n = rng() % 60;
        for (size_t i = 0; i < n; i++)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        // Filled with 7 in every field, a value outside the results 0 to 3, so a domain that was
        // not stored is noticed; the copy shows whether a refused text changed anything.
        FtnAddress a{7, 7, 7, 7, 7}, before = a;
        int r = parse_ftn_domain_address(text.c_str(), &a);
        ASSERT_GE(r, -1) << text;
        // The upper bound is the size of the table set above and has to follow it.
        ASSERT_LE(r, 3) << text;
        if (r < 0)
            EXPECT_EQ(0, memcmp(&a, &before, sizeof a)) << text;
        else
            EXPECT_EQ(a.domain, r) << text;
    }
    address_set_tables({}, {}, {});
}

// ---- gateway.tav typed by hand ----

// Bytes in file order; numbers little-endian.
struct Image {
    // The append position is simply b.size(), which entry() uses as the file offset for links.
    std::vector<uint8_t> b;
    void u8(unsigned v) { b.push_back(uint8_t(v)); }
    // Low byte first: 5020 is 0x139C and becomes 9C 13. u32 puts its low half first in the same
    // way.
    void u16(unsigned v) { u8(v & 0xFF), u8(v >> 8); }
    void u32(uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); }
    // Includes the terminating zero, which is how these texts of free length end in the file.
    void text(const char* s) { b.insert(b.end(), s, s + strlen(s) + 1); }
    // The text may not be longer than the width: width - n is unsigned and would wrap to a huge
    // count. A text that fills the width gets no terminating zero.
    void field(const char* s, size_t width) { // char[width], zero-padded
        size_t n = strlen(s);
        b.insert(b.end(), s, s + n);
        b.insert(b.end(), width - n, 0);
    }
    void zeros(size_t n) { b.insert(b.end(), n, 0); }
    // Ten bytes, in the field order of FtnAddress.
    void address(unsigned domain, unsigned zone, unsigned net, unsigned node, unsigned point) {
        u16(domain), u16(zone), u16(net), u16(node), u16(point);
    }
    // Takes 51 bytes whatever the text, since the pattern has a fixed width.
    void rule(unsigned flags, const char* text) { u8(flags), field(text, 50); }
    // Overwrites four bytes that must already be there. It serves the links, whose targets are
    // known only when the entries before them have been written.
    void patch32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[at + size_t(i)] = uint8_t(v >> (8 * i));
    }
};

// The 56 bytes a template lays over head bytes 7-62, in the head's own order.
void settings(Image& m, unsigned width, unsigned headers_a, unsigned headers_b, char replacement,
              uint32_t size, const char* user, unsigned flags, unsigned cs0, unsigned flags2,
              unsigned byte61) {
    // The writes below must add up to 56 bytes (1+1+1+1+4+40+1+4+1+1+1), or everything behind them
    // moves. The numbers at the side are head offsets; in a template the same bytes stand 5 lower,
    // from 2 to 57.
    m.u8(width);                // 7
    m.u8(headers_a);            // 8
    m.u8(headers_b);            // 9
    m.u8(uint8_t(replacement)); // 10
    m.u32(size);                // 11
    m.field(user, 40);          // 15
    m.u8(flags);                // 55
    // Four rising values, for instance 5, 6, 7, 8 for cs0 = 5, so bytes that change places do not
    // go unnoticed.
    for (unsigned i = 0; i < 4; i++)
        m.u8(cs0 + i); // 56-59
    m.u8(flags2);      // 60
    m.u8(byte61);      // 61 (a template's rule count)
    m.u8(0);           // 62
}

// Entry head and its eight lines; returns the offset of its next-entry link.
size_t entry(Image& m, unsigned aka, unsigned type, unsigned flags1, unsigned flags2, uint32_t mask,
             unsigned id, const char* name, const char* subdomain = "sub") {
    // Taken before the link is written, so the result is both where this entry starts and where
    // its link stands for patch32.
    size_t start = m.b.size();
    // Stays 0 in the last entry of a file; the callers patch it in the entries before.
    m.u32(0);
    m.u8(aka);
    m.u8(type);
    m.u8(flags1);
    m.u8(flags2);
    m.field("", 9);
    m.address(0, 2, 5020, 1, 0);
    m.u32(mask);
    m.u32(0);
    m.u16(id);
    // The order is that of GatewayEntry::lines: the name becomes lines[1] and the subdomain
    // lines[2], which the address code appends.
    for (const char* line : {"Description", name, subdomain, "", "", "", "", ""})
        m.text(line);
    return start;
}

// Head: one AKA, three entries, one rule list A and B each, header lists of one item each.
std::vector<uint8_t> golden_gateway() {
    // The head is 7 bytes, the 56 of settings and 7 more, 70 in all. Then come the two texts, the
    // AKAs, the header lists and the rule lists; the counts in the head tell the loader how many
    // of each to read.
    Image m;
    m.u16(1); // 0 AKA count
    m.u16(3); // 2 entry count
    m.u8(1);  // 4 rule lists A
    m.u8(1);  // 5 rule lists B
    m.u8(0);  // 6 news servers
    settings(m, 30, 1, 1, '-', 100000, "Gateway", 0x21, 1, 0x02, 0);
    m.zeros(7); // 63-69
    m.text("footer.txt");
    m.text("news@example.org");
    m.address(2, 2, 5020, 999, 0);
    // The fixed parts of both header lists come first and their texts after them, in the same
    // order. The last byte holds the action, read back as "X-A/1" and "X-B/2".
    m.u32(0), m.u8(0x01); // header list A item
    m.u32(0), m.u8(0x02); // header list B item
    m.text("X-A");
    m.text("X-B");
    // The list byte packs the kind into the low three bits and the number of rules above them: 1 |
    // 1 << 3 is 9, kind 1 with one rule.
    m.u8(1 | 1 << 3), m.u8(0), m.rule(0x08, "spam"); // rule list A: kind 1, one rule
    m.u8(0 | 1 << 3), m.u8(0), m.rule(0x0A, "ad");   // rule list B: kind 0, one rule

    // 1: no template.
    size_t e1 = entry(m, 0, 4, 0, 0x02, 1, 11, "plain");
    // The next entry starts where the image ends now, so the link can be filled in only once this
    // entry is complete and before anything else is appended.
    m.patch32(e1, uint32_t(m.b.size()));
    // 2: a template that replaces rule list A only (flags byte 0x05: bit 0 and rule mode 1).
    size_t e2 = entry(m, 0, 0, 0, 0x01 | 2 << 1, 1, 12, "list-a");
    // The template follows its entry directly because bit 0 of the entry's second flag byte is
    // set. That byte is 0x01 | 2 << 1 = 5, so bits 1-2 also give attachment mode 2.
    m.u8(2); // template rule lists A
    m.u8(1); // template rule lists B (not used: flag bit 1 clear)
    // The last argument, 1, is the number of the template's own rules and matches the one rule
    // "own" at the end of the template.
    settings(m, 50, 1, 0, '+', 5000, "Tpl", 0x25, 5, 0x04, 1);
    m.u8(0x01 | 1 << 2); // 58 flags
    m.text("tfooter");
    m.text("tnews");
    m.u32(0), m.u8(0x03);
    m.text("X-T");
    m.u8(1 | 1 << 3), m.u8(0), m.rule(0x08, "t-a1");
    // A list of kind 2 carries a text of its own between its head and its rules; the other kinds
    // here have none.
    m.u8(2 | 1 << 3), m.u8(0), m.text("kind two"), m.rule(0x08, "t-a2");
    // Stands in the file although the template does not use it: the loader has to read past it by
    // the count, or it would take these bytes for the rule "own".
    m.u8(0 | 1 << 3), m.u8(0), m.rule(0x08, "t-b1");
    m.rule(0x10, "own");
    m.patch32(e2, uint32_t(m.b.size()));
    // 3: a template that replaces both.
    entry(m, 0, 3, 0, 0x01, 1, 13, "both");
    m.u8(1);
    m.u8(1);
    settings(m, 60, 0, 0, '=', 0, "Both", 0x20, 9, 0, 0);
    // Bits 0 and 1 set, so both rule lists come from the template; the rule mode in bits 2-3 is 0.
    m.u8(0x03);
    // An empty footer in the template still replaces "footer.txt"; it does not mean that the
    // head's text applies.
    m.text("");
    m.text("bnews");
    m.u8(1 | 1 << 3), m.u8(0), m.rule(0x08, "b-a1");
    m.u8(0 | 1 << 3), m.u8(0), m.rule(0x08, "b-b1");
    return m.b;
}

// Flattens the lists in file order, so the two lists of the second entry read "t-a1", "t-a2" and a
// wrong order is seen as well as a missing rule.
std::vector<std::string> rule_texts(const std::vector<RuleList>& lists) {
    std::vector<std::string> out;
    for (const RuleList& l : lists)
        for (const MatchRule& r : l.rules)
            out.push_back(r.pattern());
    return out;
}

// Joins text and action, so one comparison covers both: item "X-T" with action 3 becomes "X-T/3".
std::vector<std::string> header_texts(const std::vector<HeaderListEntry>& items) {
    std::vector<std::string> out;
    for (const HeaderListEntry& h : items)
        out.push_back(h.text + "/" + std::to_string(h.action()));
    return out;
}

using GoldenGateway = GatewayHome;

// The expected heads are taken from the file image with the template's bytes copied over them,
// then compared with what the program makes of the same file.
TEST_F(GoldenGateway, EffectiveConfigurationOfEachEntry) {
    std::vector<uint8_t> file = golden_gateway();
    write_file(path("gateway.tav"), file);
    GatewayRef cfg = gateway_config();
    ASSERT_EQ(cfg->entries.size(), 3u);
    // Points into file, which must stay unchanged and in scope while the expected heads are copied
    // from it.
    const uint8_t* head = file.data();

    struct Case {
        const char* name;
        std::vector<uint8_t> head; // the effective 70 bytes
        const char* footer;
        const char* news;
        std::vector<std::string> headers_a, headers_b, rules_a, rules_b;
        int attachment_mode;
    };
    std::vector<Case> cases;
    cases.push_back({.name = "no template",
                     .head = std::vector<uint8_t>(head, head + 70),
                     .footer = "footer.txt",
                     .news = "news@example.org",
                     .headers_a = {"X-A/1"},
                     .headers_b = {"X-B/2"},
                     .rules_a = {"spam"},
                     .rules_b = {"ad"},
                     .attachment_mode = 1});
    std::vector<uint8_t> h2(head, head + 70);
    {
        // Template bytes 2-57 over head bytes 7-62; the rule-list count A becomes the template's.
        Image t;
        // These arguments must match those of the second entry in golden_gateway(); a change there
        // has to be made here too.
        settings(t, 50, 1, 0, '+', 5000, "Tpl", 0x25, 5, 0x04, 1);
        std::copy(t.b.begin(), t.b.end(), h2.begin() + 7);
        // Byte 4 counts rule lists A and lies outside the 56 copied bytes, so it is set by hand.
        // Byte 5 stays 1, as list B still comes from the head.
        h2[4] = 2;
    }
    cases.push_back({.name = "template replacing rule list A",
                     .head = h2,
                     .footer = "tfooter",
                     .news = "tnews",
                     .headers_a = {"X-T/3"},
                     .headers_b = {},
                     .rules_a = {"t-a1", "t-a2"},
                     .rules_b = {"ad"},
                     .attachment_mode = 2});
    std::vector<uint8_t> h3(head, head + 70);
    {
        Image t;
        settings(t, 60, 0, 0, '=', 0, "Both", 0x20, 9, 0, 0);
        std::copy(t.b.begin(), t.b.end(), h3.begin() + 7);
        // Both flags are set, so both counts come from the template. They equal the head's counts
        // here; the rule texts tell whether the lists were really exchanged.
        h3[4] = 1, h3[5] = 1;
    }
    cases.push_back({.name = "template replacing both",
                     .head = h3,
                     .footer = "",
                     .news = "bnews",
                     .headers_a = {},
                     .headers_b = {},
                     .rules_a = {"b-a1"},
                     .rules_b = {"b-b1"},
                     .attachment_mode = 0});
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        GatewayEffective eff;
        gateway_effective_config(&eff, *cfg, *cfg->entries[i]);
        // This works because "-", "+" and "=" are left alone at load. A replacement character that
        // load turns into "_" would make byte 10 differ from the file.
        EXPECT_EQ(std::vector<uint8_t>(eff.bytes, eff.bytes + 70), c.head);
        EXPECT_EQ(*eff.footer_file, c.footer);
        EXPECT_EQ(*eff.news_suffix, c.news);
        EXPECT_EQ(header_texts(*eff.headers_a), c.headers_a);
        EXPECT_EQ(header_texts(*eff.headers_b), c.headers_b);
        EXPECT_EQ(rule_texts(*eff.rules_a), c.rules_a);
        EXPECT_EQ(rule_texts(*eff.rules_b), c.rules_b);
        // Numbers count from 1 while the vector counts from 0. The modes 1, 2 and 0 come from bits
        // 1-2 of the entry's second flag byte, not from the template.
        EXPECT_EQ(gateway_entry_attachment_mode(int(i) + 1), c.attachment_mode);
        EXPECT_EQ(eff.entry_template != nullptr, i > 0);
    }
    // The template's own rules and rule mode stay with the template.
    GatewayEffective eff;
    gateway_effective_config(&eff, *cfg, *cfg->entries[1]);
    ASSERT_EQ(eff.entry_template->rules.size(), 1u);
    EXPECT_STREQ(eff.entry_template->rules[0].pattern(), "own");
    // The template's flag byte is 0x01 | 1 << 2 = 5; bits 2-3 of it give 1.
    EXPECT_EQ(eff.entry_template->rule_mode(), 1u);
    EXPECT_EQ(find_gateway_entry_by_id(*cfg, 12), cfg->entries[1].get());
    EXPECT_EQ(find_gateway_entry_by_id(*cfg, 99), nullptr);
    // There are three entries, so 4 is just past the end and 0 just before the first.
    EXPECT_EQ(gateway_entry_attachment_mode(4), 0);
    EXPECT_EQ(gateway_entry_attachment_mode(0), 0);
}

// ---- What the gateway takes ----

using GatewayQueries = GatewayHome;

// The smallest whole file: a 70-byte head, two empty texts and one AKA, 82 bytes together. The
// counts for entries and lists are 0, so nothing may follow.
std::vector<uint8_t> head_only(unsigned flags, unsigned replacement = '-') {
    Image m;
    m.u16(1), m.u16(0), m.u8(0), m.u8(0), m.u8(0);
    settings(m, 30, 0, 0, char(replacement), 0, "", flags, 0, 0, 0);
    m.zeros(7);
    m.text(""), m.text("");
    m.address(0, 2, 5020, 999, 0);
    return m.b;
}

// Bit 0x20 switches the gateway on and 0x40 limits it to own addresses, so 0x40 alone still
// accepts nothing. The AKA question does not depend on the switch: it is answered 1 even then, and
// 0 only without a file.
TEST_F(GatewayQueries, AcceptedAddresses) {
    const FtnAddress own_aka{0, 2, 5020, 100, 0}, foreign{0, 2, 5020, 7, 0}, gateway_aka{0, 2, 5020, 999, 0};
    struct Case {
        const char* name;
        bool file;
        unsigned flags;
        int own, foreign, is_gateway_aka;
    } cases[] = {
        {.name = "no gateway.tav", .file = false, .flags = 0, .own = 0, .foreign = 0, .is_gateway_aka = 0},
        {.name = "switched off", .file = true, .flags = 0x40, .own = 0, .foreign = 0, .is_gateway_aka = 1},
        {.name = "on", .file = true, .flags = 0x20, .own = 1, .foreign = 1, .is_gateway_aka = 1},
        {.name = "on, own addresses only",
         .file = true,
         .flags = 0x60,
         .own = 1,
         .foreign = 0,
         .is_gateway_aka = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the first query below would be answered from the copy of the case before,
        // and the file just written or removed would not count.
        unload_gateway_config();
        if (c.file)
            write_file(path("gateway.tav"), head_only(c.flags));
        else
            unlink(path("gateway.tav").c_str());
        EXPECT_EQ(gateway_accepts_address(&own_aka), c.own);
        EXPECT_EQ(gateway_accepts_address(&foreign), c.foreign);
        EXPECT_EQ(gateway_is_own_aka(&gateway_aka), c.is_gateway_aka);
        // The system's own address is no AKA of the gateway; the two lists are kept apart.
        EXPECT_EQ(gateway_is_own_aka(&own_aka), 0);
        EXPECT_EQ(gateway_news_server_count(), 0);
    }
}

// The subdomain goes into MAIL FROM: one no server takes makes its entry unusable, said once for all
// the loads that follow.
TEST_F(GatewayQueries, SubdomainsCheckedAtLoad) {
    // A label may have 63 characters, so 64 is the first length refused and the case with 63 the
    // last accepted.
    std::string long_label(64, 'a'), long_domain;
    while (long_domain.size() < 2000) long_domain += "abcdefgh.";
    // Ends the name without a trailing point. It has 2008 characters in labels of at most 8, so
    // its total length is the only thing wrong with it.
    long_domain += "x";
    const struct {
        std::string subdomain;
        bool usable;
    } cases[] = {
        {.subdomain = "", .usable = true},
        {.subdomain = "fido.gate-1", .usable = true},
        {.subdomain = std::string(63, 'a'), .usable = true},
        {.subdomain = "../../etc", .usable = false},
        {.subdomain = long_domain, .usable = false},
        {.subdomain = long_label, .usable = false},
        {.subdomain = "a..b", .usable = false},
        {.subdomain = "-a.b", .usable = false},
        {.subdomain = "a.b-", .usable = false},
        {.subdomain = "a b", .usable = false},
        {.subdomain = "a\rMAIL", .usable = false},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    Image m;
    m.u16(1), m.u16(uint16_t(n)), m.u8(0), m.u8(0), m.u8(0);
    settings(m, 30, 0, 0, '_', 0, "", 0x20, 0, 0, 0);
    m.zeros(7);
    m.text(""), m.text("");
    m.address(0, 2, 5020, 999, 0);
    std::vector<size_t> links;
    for (size_t i = 0; i < n; i++)
        links.push_back(entry(m, 0, 4, 0, 0, 1, unsigned(i + 1), ("entry" + std::to_string(i)).c_str(),
                              cases[i].subdomain.c_str()));
    // Links entry i to entry i + 1 once all offsets are known; the last one keeps 0 and ends the
    // chain.
    for (size_t i = 0; i + 1 < links.size(); i++)
        m.patch32(links[i], uint32_t(links[i + 1]));
    write_file(path("gateway.tav"), m.b);
    // The log is turned to a file before the first load, since the messages counted below are
    // written while loading.
    log_set_file(path("main.log").c_str());
    log_set_mask(0xFF);
    for (int load = 0; load < 2; load++) {
        // The hold of the round before has gone out of scope, so this frees the copy and the next
        // call reads and checks the file anew.
        unload_gateway_config();
        GatewayRef cfg = gateway_config();
        ASSERT_EQ(cfg->entries.size(), n);
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(cfg->entries[i]->usable, cases[i].usable) << cases[i].subdomain.substr(0, 40);
    }
    log_close();
    log_set_file(nullptr);
    std::ifstream in(path("main.log"), std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t lines = 0;
    // Counts the fixed start of the message, one per refused entry, moving on by one character
    // after each find.
    for (size_t at = log.find("gateway.tav: the subdomain"); at != std::string::npos;
         at = log.find("gateway.tav: the subdomain", at + 1))
        lines++;
    // Eight of the eleven cases are unusable. Saying it at each load would give 16, so 8 shows
    // that the second load kept quiet.
    EXPECT_EQ(lines, 8u) << "each unusable entry once over two loads";
    EXPECT_EQ(log.find(long_domain.substr(0, 100)), std::string::npos) << "long texts are cut in the log";
    // The subdomain "a\rMAIL" is in the file, so its carriage return must not reach the log as it
    // stands.
    EXPECT_EQ(log.find('\r'), std::string::npos);
}

TEST_F(GatewayQueries, EntriesCheckedAtLoad) {
    Image m;
    m.u16(1), m.u16(5), m.u8(0), m.u8(0), m.u8(0);
    settings(m, 30, 0, 0, ' ', 0, "", 0x20, 0, 0, 0); // a blank cannot stand in an address
    m.zeros(7);
    m.text(""), m.text("");
    m.address(0, 2, 5020, 999, 0);
    std::vector<size_t> links;
    links.push_back(entry(m, 0, 4, 0, 0, 1, 1, "good"));
    // AKA indexes count from 0 and the file has one AKA, so index 1 is the first that names
    // nothing.
    links.push_back(entry(m, 1, 4, 0, 0, 1, 2, "aka past the count"));
    // Bit 3 would be the fourth account, and the fixture has three.
    links.push_back(entry(m, 0, 4, 0, 0, 1u << 3, 3, "account past the accounts"));
    links.push_back(entry(m, 0, 4, 0, 0, 0, 4, "no account"));
    links.push_back(entry(m, 0, 4, 0, 0x01, 1, 5, "template with a NUL replacement"));
    // The fifth entry has its template bit set, so a template must follow: two list counts, the 56
    // settings, a flag byte and two texts. Anything less would leave the file too short.
    m.u8(0), m.u8(0);
    settings(m, 30, 0, 0, '\0', 0, "", 0x20, 0, 0, 0);
    m.u8(0);
    m.text(""), m.text("");
    for (size_t i = 0; i + 1 < links.size(); i++)
        m.patch32(links[i], uint32_t(links[i + 1]));
    write_file(path("gateway.tav"), m.b);

    GatewayRef cfg = gateway_config();
    ASSERT_EQ(cfg->entries.size(), 5u);
    bool usable[] = {true, false, false, true, true};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(cfg->entries[i]->usable, usable[i]) << cfg->entries[i]->lines[1];
    EXPECT_EQ(cfg->replacement_char(), '_');
    GatewayEffective eff;
    gateway_effective_config(&eff, *cfg, *cfg->entries[4]);
    // The template's replacement character is checked at load like the head's; otherwise its zero
    // byte would be laid over the "_" already put right in the head.
    EXPECT_EQ(eff.replacement_char(), '_');
    const FtnAddress a{0, 2, 5020, 1, 2};
    std::string out;
    EXPECT_EQ(build_gateway_internet_address(out, *cfg->entries[2], &a, "@"), 0);
    EXPECT_EQ(build_gateway_internet_address(out, *cfg->entries[3], &a, "@"), 1);
    // Without an account there is no domain to add, so the suffix ends with the subdomain "sub",
    // the default of entry().
    EXPECT_EQ(out, "@p2.f1.n5020.z2.sub");
    // The flag bits of this entry allow FTN mail; it is refused because its AKA index made it
    // unusable.
    EXPECT_FALSE(gateway_entry_takes_ftn(*cfg->entries[1]));
    EXPECT_TRUE(gateway_entry_takes_ftn(*cfg->entries[0]));
}

// Bit 7 (0x80) shuts out FTN mail and bit 6 (0x40) Internet mail, independently of each other.
// With 0xC0 and type 5 both are set, yet Internet mail still comes in because the type lifts bit 6
// alone.
TEST(GatewayDirection, FlagBitsSixAndSeven) {
    struct Case {
        unsigned flags1, type;
        bool ftn, internet;
    } cases[] = {
        {.flags1 = 0x00, .type = 0, .ftn = true, .internet = true},
        {.flags1 = 0x40, .type = 0, .ftn = true, .internet = false},
        {.flags1 = 0x40, .type = 5, .ftn = true, .internet = true}, // a list's hand-off
        {.flags1 = 0x80, .type = 0, .ftn = false, .internet = true},
        {.flags1 = 0xC0, .type = 5, .ftn = false, .internet = true},
    };
    for (const Case& c : cases) {
        GatewayEntry e;
        e.set_entry_flags(c.flags1);
        e.set_type_byte(c.type);
        EXPECT_EQ(gateway_entry_takes_ftn(e), c.ftn) << c.flags1 << " " << c.type;
        EXPECT_EQ(gateway_entry_takes_internet(e), c.internet) << c.flags1 << " " << c.type;
    }
}

// Eight threads read through their holds while the main thread unloads and reloads. One of them
// changes a news state on the copy it holds; it is written back once, when the last holder lets go.
TEST_F(GatewayQueries, ReadersWhileUnloadingAndReloading) {
    GatewayConfig out;
    out.set_gateway_flags(0x20);
    out.akas.push_back({0, 2, 5020, 999, 0});
    for (int i = 0; i < 3; i++) {
        auto e = std::make_unique<GatewayEntry>();
        // The third entry, with id 102, is the news area whose state one thread changes; the first
        // two are plain type-4 entries for the address and configuration calls.
        e->set_type_byte(i == 2 ? GATEWAY_NEWS_AREA : 4);
        e->set_account_mask(1);
        e->set_entry_id(uint32_t(100 + i));
        e->lines[2] = "sub";
        if (i == 2) {
            e->area = std::make_unique<NewsArea>();
            // The value in the file at the start; 1234 read back at the end can come only from the
            // write-back.
            e->area->state.set_high_water(5);
            e->area->line1 = "fido.test";
        }
        out.entries.push_back(std::move(e));
    }
    ASSERT_EQ(save_gateway_config(&out), 1);
    // Starts the count without a shared copy, so each later load can be matched with a free.
    unload_gateway_config();
    GatewayLoadCounts before = gateway_load_counts();

    std::atomic<bool> stop{false}, marked{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // The number is captured by value, as the loop variable changes and ends while the threads
        // run; the other variables are shared by reference and outlive the joins.
        threads.emplace_back([&, t] {
            const FtnAddress a{0, 2, 5020, 1, uint16_t(t)};
            while (!stop.load()) {
                // A new hold in each round, kept to the end of the round, because the entries, the
                // texts in eff and the found pointers all lie inside this copy.
                GatewayRef cfg = gateway_config();
                ASSERT_EQ(cfg->entries.size(), 3u);
                std::string suffix;
                build_gateway_internet_address(suffix, *cfg->entries[0], &a, "@");
                EXPECT_EQ(suffix.rfind("@", 0), 0u);
                GatewayEffective eff;
                gateway_effective_config(&eff, *cfg, *cfg->entries[1]);
                EXPECT_EQ(find_gateway_entry_by_id(*cfg, 102), cfg->entries[2].get());
                EXPECT_EQ(gateway_accepts_address(&a), 1);
                EXPECT_EQ(gateway_is_own_aka(&cfg->akas[0]), 1);
                // The exchange lets the change happen in one round only, so exactly one write-back
                // is to be expected.
                if (t == 0 && !marked.exchange(true)) {
                    NewsArea& area = *cfg->entries[2]->area;
                    // The state and its changed mark are set under the area's lock, so no other
                    // user of the lock sees one without the other. The copy itself may already
                    // have been unloaded; this thread's hold keeps it alive.
                    std::lock_guard<CriticalSection> hold(area.lock);
                    area.state.set_high_water(1234);
                    // Marks the state for writing when the copy is freed; without it the new value
                    // would be lost with the copy.
                    area.changed = true;
                    std::this_thread::yield();
                }
            }
        });
    }
    // After each unload either a reader or the next call loads the file again, so every round
    // brings at least one load. Readers may get there first, which is why the count below is a
    // lower bound.
    for (int i = 0; i < 300; i++) {
        unload_gateway_config();
        ensure_gateway_config();
        std::this_thread::yield();
    }
    stop = true;
    // All readers must have ended before the last unload, so that no hold is left and the last
    // copy is freed before the counts are taken.
    for (std::thread& t : threads)
        t.join();
    unload_gateway_config();
    GatewayLoadCounts after = gateway_load_counts();
    EXPECT_EQ(after.loads - before.loads, after.frees - before.frees);
    EXPECT_GE(after.loads - before.loads, 300u);
    // One change gives one write, however many threads held that copy and however many other
    // copies were freed.
    EXPECT_EQ(after.news_states_written - before.news_states_written, 1u);
    // Loaded after the counts were taken, so it does not disturb them, and read from the file
    // because nothing is shared any more.
    GatewayRef back = gateway_config();
    EXPECT_EQ(int32_t(back->entries[2]->area->state.high_water()), 1234);
}

} // namespace
