/*
 * Builds one sample gateway configuration, turns it into a file image and checks that parsing
 * gives the content back, that damaged images are refused and that changed news states reach the
 * disk. The tests index entries by number, so the order made by build() matters: the mailing list
 * is entry 5, the news areas are 7 and 8. The disk tests go through save, load and free, where
 * free_gateway_config() writes back the states marked as changed and returns how many it wrote.
 * Hand-made bytes pin the stored form of rule lists and the refusal of offsets that lead
 * backwards.
 */
#include "core/config/config_internal.h"
#include "core/config/config_test_util.h"
#include "core/config/gateway.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

namespace {

HeaderListEntry header(uint8_t setting, const char* text) {
    HeaderListEntry h;
    h.set_setting(setting);
    h.text = text;
    return h;
}

// A text line is stored with kind 2 but not with kind 0, as the StoredForms test shows, so build()
// passes an empty text along with kind 0.
RuleList rule_list(unsigned kind, const char* line) {
    RuleList l;
    l.set_kind(kind);
    l.line = line;
    l.rules.push_back(make_match_rule(0x02, "*digest*"));
    return l;
}

// Each line holds the entry's name and its own index, so a text that loads into the wrong entry or
// slot is noticed. The mask moves one bit per type, from 0x10 for type 0 to 0x800 for type 7, for
// the same reason. The blocks that a type needs are added by the caller.
std::unique_ptr<GatewayEntry> entry(uint8_t type, const char* name) {
    auto e = std::make_unique<GatewayEntry>();
    e->set_type_byte(type);
    for (size_t i = 0; i < GATEWAY_ENTRY_LINES; i++)
        e->lines[i] = std::string(name) + " line " + std::to_string(i);
    e->set_account_mask(0x10u << type);
    return e;
}

// A configuration with an entry of every type, an override block, a mailing list with three
// members and two news areas on two servers.
void build(GatewayConfig* g) {
    // Servers, rule lists and entries are appended to what g already holds, so g must be fresh or
    // the indexes used by the tests no longer fit.
    g->set_gateway_flags(0x20);
    g->set_ftn_in_charset(0x77); // a setting of the gateway, kept as it stands
    g->line1 = "head one";
    g->line2 = "head two";
    g->akas = {FtnAddress{0, 2, 5020, 9, 0}};
    g->headers1 = {header(1, "X-First"), header(2, "X-Second")};
    g->headers2 = {header(3, "X-Third")};
    g->rules1.push_back(rule_list(2, "kind two"));
    g->rules2.push_back(rule_list(0, ""));
    for (int i = 0; i < 2; i++) {
        auto s = std::make_unique<NewsServer>();
        s->set_host(("news" + std::to_string(i) + ".example").c_str());
        // Byte i of server i is marked, so the two blocks differ and a mix-up between the servers
        // shows.
        s->type_block()[i] = 0x5A;
        g->servers.push_back(std::move(s));
    }
    for (uint8_t type = 0; type <= 7; type++) {
        auto e = entry(type, ("entry" + std::to_string(type)).c_str());
        if (type == 2) {
            e->set_entry_flags2(0x01);
            e->override_block = std::make_unique<GatewayOverride>();
            GatewayOverride& o = *e->override_block;
            o.line1 = "override one";
            o.line2 = "override two";
            o.headers1 = {header(9, "X-Override")};
            o.rules1.push_back(rule_list(2, "override list"));
            // A rule with first byte 0x03 carries a header name ahead of its pattern; one with
            // 0x02, as in rule_list(), has the pattern alone.
            o.rules.push_back(make_match_rule(0x03, "Reply-To", "*@x"));
        }
        if (type == GATEWAY_MAILING_LIST) {
            e->list = std::make_unique<MailingList>();
            MailingList& l = *e->list;
            l.set_reconfirm_days(30);
            l.set_list_options2(0x10);
            for (size_t i = 0; i < MAILING_LIST_LINES; i++)
                l.lines[i] = "list line " + std::to_string(i);
            l.extra[0] = "extra one";
            l.extra[1] = "extra two";
            for (int i = 0; i < 3; i++) {
                MailingListMember m;
                // The values 0x100 to 0x102 need more than one byte, so a field stored or read too
                // narrow would lose its upper part.
                m.set_confirm_expiry(0x100u + uint32_t(i));
                m.text1 = "member" + std::to_string(i) + "@example.org";
                m.text2 = "Member " + std::to_string(i);
                l.members.push_back(m);
            }
        }
        if (type == GATEWAY_NEWS_AREA) {
            e->area = std::make_unique<NewsArea>();
            // The tests look for 0x11 in the image at the state's offset. Server index 1 picks the
            // second server, which an index left at 0 could not prove.
            e->area->state.set_high_water(0x11);
            e->area->state.set_server_index(1);
            e->area->line1 = "comp.test";
            e->area->line2 = "area two";
        }
        g->entries.push_back(std::move(e));
    }
    // This entry loads only if the chain was followed past the eight before it, and it gives the
    // write-back tests a second state.
    auto second = entry(GATEWAY_NEWS_AREA, "second area");
    second->area = std::make_unique<NewsArea>();
    second->area->line1 = "alt.test";
    g->entries.push_back(std::move(second));
}

TEST(GatewayImage, ChainOfEveryEntryTypeLoads) {
    GatewayConfig g, back;
    build(&g);
    std::vector<uint8_t> img;
    gateway_image_build(g, &img);
    ASSERT_EQ(parse_gateway_config(img.data(), img.size(), &back), 1);
    // Eight types and the second area make 9.
    EXPECT_EQ(cfg_get16(img.data() + 2), 9) << "entry count in the head";
    // Compared with the image and not with g, because build() sets no entry count while the image
    // states one.
    EXPECT_EQ(memcmp(back.bytes, img.data(), GATEWAY_HEAD_SIZE), 0);
    EXPECT_EQ(back.ftn_in_charset(), 0x77);
    EXPECT_TRUE(back.gateway_on());
    EXPECT_EQ(back.line2, "head two");
    ASSERT_EQ(back.akas.size(), 1u);
    EXPECT_EQ(back.akas[0].node, 9);
    ASSERT_EQ(back.headers1.size(), 2u);
    EXPECT_EQ(back.headers1[1].text, "X-Second");
    EXPECT_EQ(back.headers1[1].setting(), 2);
    EXPECT_EQ(back.headers2[0].text, "X-Third");
    EXPECT_EQ(back.rules1[0].line, "kind two");
    EXPECT_EQ(back.rules2[0].rules.size(), 1u);
    ASSERT_EQ(back.servers.size(), 2u);
    EXPECT_STREQ(back.servers[1]->host(), "news1.example");
    EXPECT_EQ(back.servers[1]->type_block()[1], 0x5A);
    ASSERT_EQ(back.entries.size(), 9u);
    // Entry 8 stays out of the loop: it is a second area of type 7, so its index and type differ.
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(back.entries[i]->type(), i);
        EXPECT_EQ(back.entries[i]->lines[7], "entry" + std::to_string(i) + " line 7");
        EXPECT_EQ(back.entries[i]->account_mask(), 0x10u << i);
    }
    const GatewayOverride& o = *back.entries[2]->override_block;
    EXPECT_EQ(o.line2, "override two");
    EXPECT_EQ(o.headers1[0].text, "X-Override");
    EXPECT_EQ(o.rules1[0].line, "override list");
    ASSERT_EQ(o.rules.size(), 1u);
    EXPECT_STREQ(o.rules[0].header_name(), "Reply-To");
    const MailingList& l = *back.entries[5]->list;
    EXPECT_EQ(l.reconfirm_days(), 30);
    EXPECT_EQ(l.lines[6], "list line 6");
    EXPECT_EQ(l.extra[1], "extra two");
    ASSERT_EQ(l.members.size(), 3u);
    EXPECT_EQ(l.members[2].text1, "member2@example.org");
    EXPECT_EQ(l.members[1].confirm_expiry(), 0x101u);
    // The list points back at the entry that owns it. Entries are held by unique_ptr, so this
    // address stays valid when the vector moves its elements.
    EXPECT_EQ(l.entry, back.entries[5].get());
    const NewsArea& a = *back.entries[7]->area;
    EXPECT_EQ(a.line1, "comp.test");
    EXPECT_EQ(a.server, back.servers[1].get()) << "points at news server number state[4]";
    // The offset counts from the start of the image, and the high-water value lies in the first
    // byte of the state. The write-back relies on this offset to hit the right bytes.
    EXPECT_EQ(img[a.state_offset], 0x11);
    EXPECT_EQ(back.entries[8]->area->line1, "alt.test");
    free_gateway_config(&back);
    free_gateway_config(&g);
}

TEST(GatewayImage, MemberChainReadForTheStatedCountOnly) {
    GatewayConfig g, back;
    build(&g);
    std::vector<uint8_t> img;
    gateway_image_build(g, &img);
    // The untouched image has to load first, so that later results can be put down to the bytes
    // patched here.
    ASSERT_EQ(parse_gateway_config(img.data(), img.size(), &back), 1);
    // State two members: the third stays unread although the chain goes on.
    size_t list_at = 0;
    // The texts of a list follow its fixed record, so finding the first text and going back by the
    // record size gives the start of the record.
    for (size_t i = 0; i + 4 < img.size(); i++)
        if (memcmp(img.data() + i, "list line 0", 11) == 0) {
            list_at = i - MAILING_LIST_SIZE;
            break;
        }
    ASSERT_NE(list_at, 0u);
    // The 16-bit member count at offset 4 drops from 3 to 2; the third member and the link to it
    // stay in the image.
    cfg_put16(img.data() + list_at + 4, 2);
    // back still holds the first result. A parse that added to it would leave entry 5 with three
    // members and fail the next check.
    ASSERT_EQ(parse_gateway_config(img.data(), img.size(), &back), 1);
    EXPECT_EQ(back.entries[5]->list->members.size(), 2u);
    // A next-entry offset past the end, or a file cut short, gives up on the file.
    size_t first = 0;
    // The same search for entry 0, whose record begins with the offset of the next entry.
    for (size_t i = 0; i + 13 < img.size(); i++)
        if (memcmp(img.data() + i, "entry0 line 0", 13) == 0) {
            first = i - GATEWAY_ENTRY_SIZE;
            break;
        }
    ASSERT_NE(first, 0u);
    GatewayConfig broken;
    std::vector<uint8_t> bad = img;
    // This offset is far past the image and so close to the 32-bit limit that adding 0x100 in 32
    // bits would wrap to 0, so a bounds check done in 32 bits could be fooled.
    cfg_put32(bad.data() + first, 0xFFFFFF00);
    EXPECT_EQ(parse_gateway_config(bad.data(), bad.size(), &broken), 0);
    EXPECT_TRUE(broken.entries.empty());
    bad = img;
    // All links are still good here, but the last entry has lost its tail.
    bad.resize(img.size() - 5);
    EXPECT_EQ(parse_gateway_config(bad.data(), bad.size(), &broken), 0);
    free_gateway_config(&back);
}

// Gives each test a home directory with a newly saved gateway.tav. temp must stay declared before
// home, as members are initialised in that order and home is taken from temp.path. The home has to
// be set before the save, which gets no path of its own.
class GatewayHome : public testing::Test {
  protected:
    TempDir temp;
    std::string home = temp.path;
    void SetUp() override {
        config_set_home(home.c_str());
        GatewayConfig g;
        build(&g);
        ASSERT_EQ(save_gateway_config(&g), 1);
    }
};

TEST_F(GatewayHome, OnlyChangedNewsStatesAreWritten) {
    struct stat st;
    ASSERT_EQ(stat((home + "/gateway.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "holds the list and NNTP passwords";
    std::vector<uint8_t> before = read_bytes(home + "/gateway.tav");
    GatewayConfig g;
    ASSERT_EQ(load_gateway_config(&g), 1);
    // Nothing was marked as changed, so the count of written states is 0.
    EXPECT_EQ(free_gateway_config(&g), 0) << "an unchanged area is not written";
    EXPECT_EQ(read_bytes(home + "/gateway.tav"), before);

    ASSERT_EQ(load_gateway_config(&g), 1);
    NewsArea& a = *g.entries[7]->area;
    NewsArea& b = *g.entries[8]->area;
    // The offsets are copied out before the free, after which a and b must no longer be used.
    uint32_t at = a.state_offset, bt = b.state_offset;
    a.state.bytes[0] = 0x99;
    a.changed = true;
    // Byte 1 here and byte 0 above, so a write that starts at the wrong place inside a state is
    // noticed as well.
    b.state.bytes[1] = 0x42;
    b.changed = true;
    EXPECT_EQ(free_gateway_config(&g), 2);
    std::vector<uint8_t> after = read_bytes(home + "/gateway.tav");
    ASSERT_EQ(after.size(), before.size()) << "written in place, never truncated";
    EXPECT_EQ(after[at], 0x99);
    EXPECT_EQ(after[bt + 1], 0x42);
    // With the same two changes made to the old copy, one comparison covers every other byte of
    // the file.
    before[at] = 0x99;
    before[bt + 1] = 0x42;
    EXPECT_EQ(after, before) << "nothing else changed";
}

// The load asks for gateway.tav and finds GATEWAY.TAV. The write-back has to use the name that was
// found, since the lower-case one does not exist where the file system tells case apart.
TEST_F(GatewayHome, StateWrittenIntoTheFileUnderAnotherCase) {
    ASSERT_EQ(rename((home + "/gateway.tav").c_str(), (home + "/GATEWAY.TAV").c_str()), 0);
    GatewayConfig g;
    ASSERT_EQ(load_gateway_config(&g), 1);
    uint32_t at = g.entries[7]->area->state_offset;
    g.entries[7]->area->state.bytes[0] = 0x99;
    g.entries[7]->area->changed = true;
    EXPECT_EQ(free_gateway_config(&g), 1);
    EXPECT_EQ(read_bytes(home + "/GATEWAY.TAV")[at], 0x99);
}

TEST_F(GatewayHome, StateNotWrittenIntoAFileThatChangedSinceTheLoad) {
    GatewayConfig g;
    ASSERT_EQ(load_gateway_config(&g), 1);
    g.entries[7]->area->state.bytes[0] = 0x99;
    g.entries[7]->area->changed = true;
    // The configuration program rewrote the file meanwhile (here: with fewer entries).
    GatewayConfig other;
    build(&other);
    // Six of the nine entries remain, so both areas now lie nearer to the start. An offset kept
    // from the load would hit other data, which is why the pending state is dropped and the free
    // returns 0.
    other.entries.erase(other.entries.begin(), other.entries.begin() + 3);
    ASSERT_EQ(save_gateway_config(&other), 1);
    std::vector<uint8_t> rewritten = read_bytes(home + "/gateway.tav");
    EXPECT_EQ(free_gateway_config(&g), 0);
    EXPECT_EQ(read_bytes(home + "/gateway.tav"), rewritten);
}

// Counterpart of the test before: a newer modification time alone must not stop the write-back
// when bytes were patched in place and the length is the same.
TEST_F(GatewayHome, StateWrittenBesideMemberChangesMadeInPlace) {
    GatewayConfig g;
    ASSERT_EQ(load_gateway_config(&g), 1);
    uint32_t at = g.entries[7]->area->state_offset;
    g.entries[7]->area->state.bytes[0] = 0x99;
    g.entries[7]->area->changed = true;
    // A member update of a list, written in place while the configuration is held, a second later.
    std::vector<uint8_t> bytes = read_bytes(home + "/gateway.tav");
    size_t member_at = bytes.size() - 1;
    // Mode "r+b" changes the byte without truncating or replacing the file, so it keeps its length
    // and its inode.
    FILE* f = fopen((home + "/gateway.tav").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, long(member_at), SEEK_SET);
    fputc(0x5A, f);
    fclose(f);
    // UTIME_OMIT leaves the access time alone. Setting the modification time a second ahead makes
    // it differ even if load and patch fall within one clock step.
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 1, 0}};
    utimensat(AT_FDCWD, (home + "/gateway.tav").c_str(), later, 0);
    EXPECT_EQ(free_gateway_config(&g), 1);
    std::vector<uint8_t> after = read_bytes(home + "/gateway.tav");
    EXPECT_EQ(after[at], 0x99);
    EXPECT_EQ(after[member_at], 0x5A) << "the member change stays";
}

TEST(GatewayImage, WhatTheCountsCannotStateIsNotWritten) {
    // A list or area entry without its block gets an empty one; lists longer than their count byte
    // are cut at what it can state. Either way the entries after them still load.
    struct Case {
        const char* what;
        // The lambdas in the table capture nothing, so they convert to plain function pointers.
        // change alters the configuration before the image is made, check looks at the parsed
        // copy.
        void (*change)(GatewayConfig*);
        void (*check)(const GatewayConfig&);
    };
    const Case cases[] = {
        {"mailing list without its list", [](GatewayConfig* g) { g->entries[5]->list.reset(); },
         [](const GatewayConfig& g) { EXPECT_TRUE(g.entries[5]->list->members.empty()); }},
        {"news area without its area", [](GatewayConfig* g) { g->entries[7]->area.reset(); },
         [](const GatewayConfig& g) {
             // Its state lies in its own entry, not in the next one, where a write-back would land.
             const NewsArea& a = *g.entries[7]->area;
             // Behind the state come the ends of the area's two empty texts, one byte each, and
             // they too must fit before the next entry.
             EXPECT_LE(a.state_offset + NEWS_STATE_SIZE + 2, g.entries[7]->next_entry());
         }},
        {"256 header entries", [](GatewayConfig* g) { g->headers2.assign(256, header(4, "X-Many")); },
         [](const GatewayConfig& g) { EXPECT_EQ(g.headers2.size(), 255u); }},
        {"256 rule lists", [](GatewayConfig* g) { g->rules1.assign(256, rule_list(0, "")); },
         [](const GatewayConfig& g) { EXPECT_EQ(g.rules1.size(), 255u); }},
    };
    // A count of 256 put into one byte would become 0, and the list's data would then be read as
    // whatever comes next. Entry 8 is therefore checked in each case, as it loads only if
    // everything before it was measured rightly.
    for (const Case& c : cases) {
        GatewayConfig g, back;
        build(&g);
        c.change(&g);
        std::vector<uint8_t> img;
        gateway_image_build(g, &img);
        EXPECT_EQ(parse_gateway_config(img.data(), img.size(), &back), 1) << c.what;
        EXPECT_EQ(back.entries.size(), 9u) << c.what;
        // EXPECT lets the test run on, so the entries are indexed only when their number is right.
        if (back.entries.size() == 9) {
            c.check(back);
            EXPECT_EQ(back.entries[8]->area->line1, "alt.test") << c.what;
        }
        free_gateway_config(&back);
        free_gateway_config(&g);
    }
}

TEST(GatewayLoad, MissingFileGivesZero) {
    GatewayConfig g;
    EXPECT_EQ(load_gateway_config_from("/nonexistent/gateway.tav", &g), 0);
    EXPECT_TRUE(g.entries.empty());
}

// Works in both directions: the lists read from the bytes must be written back as the same bytes.
TEST(RuleLists, StoredForms) {
    // Head 0x0A 0x00: kind 2 with one rule, a text line, then the rule. Head 0x08 0x00: the rule only.
    std::vector<uint8_t> img = {0x0A, 0x00, 'l', 'n', 0};
    MatchRule named = make_match_rule(0x03, "X-Mailer", "pat");
    // A stored rule takes 51 bytes, one type byte and 50 bytes of text.
    img.insert(img.end(), named.bytes, named.bytes + 51);
    // The count sits above the three kind bits: 1 << 3 is 0x08 with kind 0, and adding kind 2
    // gives the 0x0A used above.
    img.push_back(0x08);
    img.push_back(0x00);
    MatchRule subject = make_match_rule(0x02, "subj");
    img.insert(img.end(), subject.bytes, subject.bytes + 51);
    ConfigReader in(img.data(), img.size());
    std::vector<RuleList> lists;
    ASSERT_TRUE(read_rule_lists(in, &lists, 2));
    EXPECT_EQ(in.pos, img.size());
    EXPECT_EQ(lists[0].line, "ln");
    // "X-Mailer" takes 8 bytes and its NUL one more, so the pattern starts at 9. The second rule
    // has no header name and starts at 0.
    EXPECT_EQ(lists[0].rules[0].pattern_offset(), 9);
    EXPECT_STREQ(lists[0].rules[0].pattern(), "pat");
    EXPECT_EQ(lists[1].rules[0].pattern_offset(), 0);
    ConfigWriter w;
    write_rule_lists(w, lists, lists.size());
    EXPECT_EQ(w.data, img);
}

TEST(RuleLists, ThirtyOneRulesAndAnUnterminatedText) {
    // 31 << 3 is 248, which fills the five bits above the kind and leaves kind 0.
    std::vector<uint8_t> img = {uint8_t(31 << 3), 0};
    for (int i = 0; i < 31; i++) {
        uint8_t r[51];
        memset(r, 'z', sizeof r); // no NUL anywhere in the text
        r[0] = 0x03;
        img.insert(img.end(), r, r + 51);
    }
    ConfigReader in(img.data(), img.size());
    std::vector<RuleList> lists;
    ASSERT_TRUE(read_rule_lists(in, &lists, 1));
    ASSERT_EQ(lists[0].rules.size(), 31u);
    EXPECT_EQ(strlen(lists[0].rules[30].text()), 49u) << "ends inside its 50 bytes";
    // Without a NUL after the header name there is no separate pattern, yet the offset must stay
    // inside the text.
    EXPECT_LT(lists[0].rules[30].pattern_offset(), 50);
    // One byte less leaves the last rule with 50 of its 51 bytes, and the read fails instead of
    // accepting part of a rule.
    ConfigReader short_in(img.data(), img.size() - 1);
    EXPECT_FALSE(read_rule_lists(short_in, &lists, 1));
}

} // namespace

namespace {

// 205 bytes: 65,535 entries, each a mailing list of 65,535 members, every entry and member offset
// pointing back at itself. Read as it says, it grew past 4.9 GB.
std::vector<uint8_t> self_pointing_gateway(uint16_t members) {
    // The two extra bytes are the empty line1 and line2 of the head, so the first entry starts
    // right behind them.
    std::vector<uint8_t> img(GATEWAY_HEAD_SIZE + 2, 0);
    GatewayHead head;
    head.set_entry_count(0xFFFF);
    memcpy(img.data(), head.bytes, GATEWAY_HEAD_SIZE);
    size_t entry_at = img.size();
    GatewayEntryRecord e;
    e.set_next_entry(uint32_t(entry_at));
    e.set_type(GATEWAY_MAILING_LIST);
    img.insert(img.end(), e.bytes, e.bytes + GATEWAY_ENTRY_SIZE);
    // An empty text is a single NUL. The same holds for the list's texts and for the two texts of
    // the member at the end.
    img.insert(img.end(), GATEWAY_ENTRY_LINES, 0);
    size_t list_at = img.size();
    // Zeros hold the place of the list record, which is copied in once the offset of the member
    // behind it is known.
    img.insert(img.end(), MAILING_LIST_SIZE + MAILING_LIST_LINES, 0);
    size_t member_at = img.size();
    MailingListRecord list;
    list.set_first_member(uint32_t(member_at));
    list.set_member_count(members);
    memcpy(img.data() + list_at, list.bytes, MAILING_LIST_SIZE);
    ListMemberRecord m;
    m.set_next_member(uint32_t(member_at));
    img.insert(img.end(), m.bytes, m.bytes + LIST_MEMBER_SIZE);
    img.insert(img.end(), 2, 0);
    return img;
}

TEST(GatewayImage, OffsetsThatPointBackAreRefused) {
    std::vector<uint8_t> img = self_pointing_gateway(0xFFFF);
    ASSERT_EQ(img.size(), 205u);
    GatewayConfig g;
    EXPECT_EQ(parse_gateway_config(img.data(), img.size(), &g), 0) << "more members than the bytes hold";
    EXPECT_TRUE(g.entries.empty());
    // One member, as the bytes allow: the entry chain still points back at its own entry.
    img = self_pointing_gateway(1);
    EXPECT_EQ(parse_gateway_config(img.data(), img.size(), &g), 0);
    EXPECT_TRUE(g.entries.empty());
    // Two members whose chain goes back to the first one.
    img = self_pointing_gateway(2);
    // These bytes make room for a second member, so the count alone gives no reason to refuse.
    // Stating one entry below takes the looping entry chain out of play, which leaves the member
    // chain as the cause.
    img.insert(img.end(), LIST_MEMBER_SIZE + 2, 0);
    GatewayHead one;
    memcpy(one.bytes, img.data(), GATEWAY_HEAD_SIZE);
    one.set_entry_count(1);
    memcpy(img.data(), one.bytes, GATEWAY_HEAD_SIZE);
    EXPECT_EQ(parse_gateway_config(img.data(), img.size(), &g), 0);
}

} // namespace
