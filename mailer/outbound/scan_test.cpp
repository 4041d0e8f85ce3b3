// The flavour rule, the Binkley-style outbound read into the queue (layouts, flow lines, marks and
// clean-up against a writer that changes the files meanwhile), and netmail packed into packets.
#include "mailer/outbound/scan.h"

#include "mailer/outbound/busy.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"
#include "mailer/tavfix/tavfix.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

struct Queued {
    std::string address; // of the entry's node
    std::string path;
    uint32_t file_flags;
};

struct ScanHome : QueueHome {
    std::string out, inbound, netmail;
    FtnAddress own{0, 2, 5020, 100, 0};
    std::vector<QueueRecord*> loaded;

    void SetUp() override {
        QueueHome::SetUp();
        out = home + "/outbound/";
        inbound = home + "/in/";
        netmail = home + "/netmail/";
        for (const std::string& d : {out, inbound, netmail}) std::filesystem::create_directories(d);
        g_config.set_outbound_dir(out.c_str());
        g_config.set_inbound_dir(inbound.c_str());
        g_config.set_mailer_kind(MAILER_BINKLEY);
        g_config.akas = {own};
        g_config.domains.clear();
        address_set_tables(g_config.akas, {}, {});
    }
    void TearDown() override {
        for (QueueRecord* r : loaded) queue_chain_free(r);
        g_config.akas.clear();
        QueueHome::TearDown();
    }
    // Written some time ago.
    std::string old_file(const std::string& path, const std::string& text = "data") {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        struct utimbuf u;
        u.actime = u.modtime = time(nullptr) - 60;
        utime(path.c_str(), &u);
        return path;
    }
    std::string text_of(const std::string& path) {
        std::vector<uint8_t> b = read_bytes(path);
        return std::string(b.begin(), b.end());
    }
    std::vector<QueueRecord*> records(QueueEntry* e) {
        std::vector<QueueRecord*> outv;
        loaded.push_back(queue_chain_load(queue_file_name(e->id, "tq").c_str()));
        for (QueueRecord* r = loaded.back(); r; r = r->next)
            if (r->type() != QREC_DEAD) outv.push_back(r);
        return outv;
    }
    std::vector<Queued> queued_files() {
        std::vector<Queued> v;
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
            char a[FTN_ADDRESS_TEXT] = "";
            if (e->node && !e->node->addresses.empty()) format_address(a, &e->node->addresses[0]);
            for (QueueRecord* r : records(e))
                if (r->type() == QREC_FILE_TO_SEND) v.push_back({a, r->path, r->file_flags()});
        }
        return v;
    }
    // What a finished send does with the entry's after-send actions.
    void apply_actions(QueueEntry* e) {
        for (QueueRecord* r : records(e))
            if (r->type() == QREC_ACTION) queue_apply_action(r);
    }
};

TEST(FlavourRule, FlagsByRuleBits) {
    struct Case {
        uint8_t rule;
        bool crash, hold, direct;
        uint32_t flags;
    };
    const Case cases[] = {
        {.rule = 0, .crash = true, .hold = false, .direct = false, .flags = QC_HELD},
        {.rule = FLAVOUR_SEND_CRASH, .crash = true, .hold = false, .direct = false, .flags = 0},
        {.rule = FLAVOUR_SEND_CRASH | FLAVOUR_CRASH_AT_ONCE, .crash = true, .hold = false, .direct = false, .flags = QC_AT_ONCE},
        {.rule = 0, .crash = false, .hold = true, .direct = false, .flags = QC_HELD},
        {.rule = FLAVOUR_SEND_HOLD, .crash = false, .hold = true, .direct = false, .flags = 0},
        // Both marks: held when either says so.
        {.rule = FLAVOUR_SEND_CRASH | FLAVOUR_CRASH_AT_ONCE, .crash = true, .hold = true, .direct = false, .flags = QC_HELD},
        {.rule = 0, .crash = false, .hold = false, .direct = true, .flags = QC_NO_ROUTE},
        {.rule = 0, .crash = true, .hold = false, .direct = true, .flags = QC_HELD | QC_NO_ROUTE},
    };
    for (const Case& c : cases) {
        g_config.set_flavour_flags(c.rule);
        EXPECT_EQ(flavour_queue_flags(c.crash, c.hold, c.direct), c.flags) << int(c.rule) << c.crash << c.hold;
    }
    g_config.set_flavour_flags(0);
}

TEST_F(ScanHome, LayoutsGiveAddressesAndFlavours) {
    g_config.set_flavour_flags(FLAVOUR_SEND_CRASH | FLAVOUR_SEND_HOLD);
    std::string a = old_file(home + "/files/a.zip"), b = old_file(home + "/files/b.zip"), c = old_file(home + "/files/c.zip");
    std::string d = old_file(home + "/files/d.zip"), e = old_file(home + "/files/e.zip");
    old_file(out + "00c8000f.pnt/0000000a.clo", a + "\n"); // point 10 of 2:200/15, crash
    old_file(home + "/outbound.015/00010002.flo", b + "\n"); // zone 21
    old_file(out + "13941234.HLO", c + "\n");                 // a case variant: hold
    old_file(out + "13940001.dlo", d + "\n");                 // direct
    old_file(home + "/fido.003/00030004.flo", e + "\n");      // domain directory of zone 3
    DomainEntry dom{};
    dom.bytes[0] = 3;
    memcpy(dom.bytes + 2, "fido", 4);
    g_config.domains = {dom};
    flow_scan_outbound();
    std::map<std::string, std::pair<std::string, uint32_t>> got;
    for (const Queued& q : queued_files()) got[q.path] = {q.address, q.file_flags};
    EXPECT_EQ(got[a].first, "2:200/15.10");
    EXPECT_EQ(got[b].first, "21:1/2");
    EXPECT_EQ(got[c].first, "2:5012/4660");
    EXPECT_EQ(got[d].first, "2:5012/1");
    EXPECT_EQ(got[e].first, "3:3/4");
    EXPECT_EQ(got.size(), 5u);
    g_config.domains.clear();
}

TEST_F(ScanHome, ZoneDirectoriesOfKindTenAgreeWithAttach) {
    g_config.set_mailer_kind(MAILER_BINKLEY_ZONES);
    std::string f = old_file(home + "/files/z.zip");
    FtnAddress to{0, 21, 1, 2, 0};
    ASSERT_EQ(flow_attach(f.c_str(), &to), 1);
    EXPECT_TRUE(exists(out + "zone0021/00010002.flo"));
    // A packet name is a list of files with this kind.
    old_file(out + "zone0021/00010003.cut", f + "\n");
    struct utimbuf u;
    u.actime = u.modtime = time(nullptr) - 60;
    utime((out + "zone0021/00010002.flo").c_str(), &u);
    flow_scan_zone_dirs();
    std::vector<Queued> q = queued_files();
    ASSERT_EQ(q.size(), 2u);
    for (const Queued& x : q) EXPECT_EQ(x.path, f);
}

// Young files are taken at once: a tosser's flow file and the bundle it lists may have been written a
// moment before the scan (its busy flag, honoured when the node is sent to, guards a file still being
// written). Only a last line without its line end, maybe half an append, waits.
TEST_F(ScanHome, FlowLinesQueuedMarkedAndCleaned) {
    std::string bundle = old_file(home + "/files/0000ffff.mo0"), del = old_file(home + "/files/del me.txt");
    std::string keep = old_file(home + "/files/keep.txt"), plain = old_file(home + "/files/plain.txt");
    std::string fresh = home + "/files/fresh.txt";
    std::ofstream(fresh) << "written just now";
    std::string flow = out + "13940002.flo";
    std::string text = "#" + bundle + "\n^" + del + "\n~" + plain + "\n@" + keep + "\r\n" + plain + "\n\n" + fresh + "\n" + plain;
    std::ofstream(flow, std::ios::binary) << text;
    flow_scan_outbound();
    std::vector<Queued> q = queued_files();
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0].path, bundle);
    EXPECT_TRUE(q[0].file_flags & QF_TRUNCATE);
    EXPECT_EQ(q[1].path, del); // blanks stay inside one name
    EXPECT_TRUE(q[1].file_flags & QF_DELETE);
    EXPECT_EQ(q[2].path, keep);
    EXPECT_FALSE(q[2].file_flags & (QF_DELETE | QF_TRUNCATE));
    EXPECT_EQ(q[3].path, plain);
    EXPECT_EQ(q[4].path, fresh);
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->mailer_list, nullptr);
    apply_actions(e);
    // Every queued line marked; the unterminated last line is left for later.
    EXPECT_EQ(text_of(flow), "~" + bundle + "\n~" + del + "\n~" + plain + "\n~" + keep + "\r\n~" + plain.substr(1) + "\n\n~" +
                                 fresh.substr(1) + "\n" + plain);
    outbound_list_clean(&e->mailer_list);
    EXPECT_TRUE(exists(flow)) << "lines not sent yet keep the flow file";
}

TEST_F(ScanHome, MarkLeavesARewrittenFlowFileAlone) {
    std::string a = old_file(home + "/files/a.zip"), b = old_file(home + "/files/b.zip");
    std::string flow = old_file(out + "13940002.flo", "^" + a + "\n");
    flow_scan_outbound();
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    // A tosser compacts the file: another line now stands at the offset.
    std::ofstream(flow, std::ios::trunc) << "^" + b + "\n";
    apply_actions(e);
    EXPECT_EQ(text_of(flow), "^" + b + "\n");
    outbound_list_clean(&e->mailer_list);
    EXPECT_TRUE(exists(flow));
}

TEST_F(ScanHome, CleanUpDeletesOnlyAnUnchangedFullyMarkedFile) {
    struct Case {
        const char* name;
        bool append_after_marks;
        bool deleted;
    };
    const Case cases[] = {
        {.name = "all sent", .append_after_marks = false, .deleted = true},
        {.name = "appended meanwhile", .append_after_marks = true, .deleted = false},
    };
    for (const Case& c : cases) {
        std::string a = old_file(home + "/files/a.zip");
        std::string flow = old_file(out + "13940002.flo", a + "\n");
        flow_scan_outbound();
        QueueEntry* e = queue_first_entry();
        ASSERT_NE(e, nullptr) << c.name;
        apply_actions(e);
        if (c.append_after_marks) std::ofstream(flow, std::ios::app) << "^" + a + "\n";
        outbound_list_clean(&e->mailer_list);
        EXPECT_EQ(!exists(flow), c.deleted) << c.name;
        if (c.append_after_marks) {
            EXPECT_NE(text_of(flow).find("\n^"), std::string::npos) << c.name;
        }
        queue_flush();
        std::filesystem::remove(flow);
    }
}

TEST_F(ScanHome, PacketsWrittenJustNowAreQueued) {
    std::string older = old_file(out + "13940002.cut", std::string(60, '\0'));
    std::string fresh = out + "13940003.out";
    std::ofstream(fresh) << std::string(60, '\0');
    g_config.set_flavour_flags(FLAVOUR_SEND_CRASH);
    flow_scan_outbound();
    std::vector<Queued> q = queued_files();
    ASSERT_EQ(q.size(), 2u);
    std::vector<std::string> paths{q[0].path, q[1].path};
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{older, fresh}));
    for (const Queued& x : q) {
        EXPECT_TRUE(x.file_flags & QF_PACKET);
        EXPECT_TRUE(x.file_flags & QF_DELETE);
    }
}

TEST_F(ScanHome, EmptyPollFlowFileQueuesNothingAndStays) {
    std::string flow = old_file(out + "13940002.ilo", "");
    flow_scan_outbound();
    EXPECT_EQ(queue_first_entry(), nullptr);
    EXPECT_TRUE(exists(flow));
}

TEST_F(ScanHome, AttachWritesTheFlowLine) {
    struct Case {
        FtnAddress to;
        const char* flow;
    };
    const Case cases[] = {
        {.to = {0, 2, 5020, 1, 0}, .flow = "outbound/139c0001.flo"},
        {.to = {0, 2, 5020, 1, 7}, .flow = "outbound/139c0001.pnt/00000007.flo"},
        {.to = {0, 1, 1, 1, 0}, .flow = "outbound.001/00010001.flo"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(flow_attach("/srv/a b.zip", &c.to), 1) << c.flow;
        EXPECT_EQ(text_of(home + "/" + c.flow), "^/srv/a b.zip\n") << c.flow;
    }
}

TEST_F(ScanHome, WildcardSendsTakeOnlyTheDirectory) {
    std::string dir = home + "/send/out";
    old_file(dir + "/one.zip");
    std::string sibling = old_file(home + "/send/outbox.zip");
    g_nodes.nodes[0].second = dir; // no separator at the end
    queue_node_wildcard_sends();
    std::vector<Queued> q = queued_files();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].path, dir + "/one.zip");
    EXPECT_TRUE(q[0].file_flags & QF_DELETE);
    g_nodes.nodes[0].second.clear();
}

// --- Netmail ---

// A transport that keeps what it is sent in memory, by send name.
struct MemorySink {
    std::map<std::string, std::string> got;
    std::string name;
    static int open(void*, QueueRecord* s, void* a) {
        static_cast<MemorySink*>(a)->name = s->send_name;
        return 0;
    }
    static int write(const void* d, size_t n, void* a) {
        MemorySink* k = static_cast<MemorySink*>(a);
        k->got[k->name].append(static_cast<const char*>(d), n);
        return 0;
    }
    // Sends the entry of the address as a call does (held files stay) and ends it: the outcome.
    int send_entry_of(const FtnAddress* to) {
        QueueEntry* e = nullptr;
        if (!queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &e, to)) return -1;
        SendCallbacks cb{open, write, nullptr, nullptr, this};
        int outcome = queue_send_entry(e, nullptr, 0, &cb, nullptr);
        queue_entry_done(e, outcome);
        return outcome;
    }
    // The node's own call: every entry of its address, the held files too.
    void node_calls(const FtnAddress* from) {
        SendCallbacks cb{open, write, nullptr, nullptr, this};
        for (QueueEntry* e = nullptr; queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &e, from);) {
            int outcome = OUTCOME_NOTHING;
            while (QueueRecord* item = queue_next_file(e, WALK_IGNORE_HOLDS, nullptr)) {
                int result = queue_send_file(item, e, nullptr, 0, &cb);
                outcome = queue_combine_outcome(outcome, result);
                queue_mark_file(item, e, result);
            }
            queue_entry_done(e, outcome);
        }
    }
};

// A hold flow file goes only with the node's call, after our own call ended its entry: it is deleted
// when that later send has marked its last line, as the normal flow file was after ours.
TEST_F(ScanHome, HoldFlowFileEmptiedByTheNodesCallIsDeleted) {
    QueueHooks h{};
    h.entry_clean = outbound_entry_clean_hook;
    h.mailer_list_free = outbound_mailer_list_free_hook;
    queue_set_hooks(&h);
    std::string a = old_file(home + "/files/a.zip"), b = old_file(home + "/files/b.zip");
    std::string c = old_file(home + "/files/c.zip");
    std::string held = old_file(out + "139c0001.hlo", a + "\n" + b + "\n");
    std::string normal = old_file(out + "139c0001.flo", c + "\n");
    flow_scan_outbound();
    FtnAddress to{0, 2, 5020, 1, 0};
    MemorySink sink;
    sink.send_entry_of(&to);
    EXPECT_EQ(sink.got.size(), 1u);
    EXPECT_TRUE(sink.got.count("c.zip"));
    EXPECT_FALSE(exists(normal));
    EXPECT_EQ(text_of(held), a + "\n" + b + "\n");

    sink.got.clear();
    sink.node_calls(&to);
    EXPECT_EQ(sink.got.size(), 2u);
    EXPECT_TRUE(sink.got.count("a.zip") && sink.got.count("b.zip"));
    EXPECT_FALSE(exists(held));
}

struct NetmailHome : ScanHome {
    void SetUp() override {
        ScanHome::SetUp();
        g_config.set_netmail_dir(netmail.c_str());
        ftn_settings_from_config();
        netmail_reset_numbering();
    }
    // A "*.msg" with the given attribute and subject, from origin to 2:5020/1.
    std::string write_msg(uint32_t number, uint16_t attribute, const char* subject, FtnAddress origin, const char* body = "Hello\r") {
        MessageHeader h{};
        h.set_from("Sender");
        h.set_to("Sysop");
        h.set_subject(subject);
        h.set_date("19 Dec 26  06:00:00");
        h.set_orig_net(origin.net);
        h.set_orig_node(origin.node);
        h.set_dest_net(5020);
        h.set_dest_node(1);
        h.set_attribute(attribute);
        std::string path = netmail + std::to_string(number) + ".msg";
        std::vector<uint8_t> b(h.bytes, h.bytes + MessageHeader::SIZE);
        std::string text = std::string("\001INTL 2:5020/1 ") + std::to_string(origin.zone) + ":" + std::to_string(origin.net) + "/" +
                           std::to_string(origin.node) + "\r" + body;
        b.insert(b.end(), text.begin(), text.end());
        b.push_back(0);
        write_bytes(path, b);
        return path;
    }
};

TEST_F(NetmailHome, PackedIntoTheEntryPacketWithOneTerminator) {
    write_msg(1, ATTR_PRIVATE | ATTR_LOCAL, "first", own);
    netmail_scan();
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    std::string pkt = entry_packet_path(e, false, false);
    pkt_close_entry_packets(e);
    // The next pass adds to the same packet: the terminator moves behind the new message.
    std::filesystem::remove(netmail + "1.msg");
    write_msg(2, ATTR_PRIVATE | ATTR_LOCAL, "second", own, "");
    netmail_scan();
    pkt_close_entry_packets(e);
    pkt_close_entry_packets(e);
    std::vector<uint8_t> p = read_bytes(pkt);
    ASSERT_GT(p.size(), PacketHeader::SIZE + 4);
    EXPECT_EQ(p[p.size() - 1], 0);
    EXPECT_EQ(p[p.size() - 2], 0);
    std::string s(p.begin(), p.end());
    EXPECT_NE(s.find("second"), std::string::npos);
    // Exactly one message boundary of two packed messages, then the terminator.
    size_t first = s.find(std::string("\002\000", 2), PacketHeader::SIZE);
    EXPECT_EQ(first, PacketHeader::SIZE);
    // No terminator between the two messages, one after the last (its own NUL, then 00 00).
    // (searched past the packet header, whose seconds field can be 13 and its baud 0)
    EXPECT_EQ(s.find(std::string("\r\0\0\0\002\0", 6), PacketHeader::SIZE), std::string::npos);
    EXPECT_NE(s.find(std::string("\r\0\002\0", 4), PacketHeader::SIZE), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 4), std::string("\r\0\0\0", 4));
}

// The packed message carries exactly one INTL line: its own, or one we add, also when the origin's
// zone was read from the MSGID.
TEST_F(NetmailHome, PackedMessageHasOneIntlLine) {
    ftn_settings().headers_carry_zone_point = false;
    struct Case {
        const char* name;
        std::string kludges;
    } cases[] = {
        {.name = "INTL of its own", .kludges = "\001INTL 2:5020/1 2:5020/100\r\001MSGID: 2:5020/100 1\r"},
        {.name = "zone from the MSGID only", .kludges = "\001MSGID: 2:5020/100 2\r"},
        {.name = "no kludges", .kludges = ""},
    };
    uint32_t number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageHeader h{};
        h.set_from("Sender");
        h.set_to("Sysop");
        h.set_subject(c.name);
        h.set_date("19 Dec 26  06:00:00");
        h.set_orig_net(5020);
        h.set_orig_node(100);
        h.set_dest_net(5020);
        h.set_dest_node(1);
        h.set_attribute(ATTR_PRIVATE | ATTR_LOCAL);
        std::vector<uint8_t> b(h.bytes, h.bytes + MessageHeader::SIZE);
        std::string text = c.kludges + "Hello\r";
        b.insert(b.end(), text.begin(), text.end());
        b.push_back(0);
        std::string path = netmail + std::to_string(number++) + ".msg";
        write_bytes(path, b);
        netmail_scan();
        QueueEntry* e = queue_first_entry();
        ASSERT_NE(e, nullptr);
        std::string pkt = entry_packet_path(e, false, false);
        std::vector<uint8_t> p = read_bytes(pkt);
        std::string packet(p.begin(), p.end());
        const std::string intl = "\001INTL 2:5020/1 2:5020/100\r";
        size_t at = packet.find(intl);
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(packet.find("\001INTL", at + 1), std::string::npos);
        queue_flush();
        std::filesystem::remove(path);
        std::filesystem::remove(pkt);
    }
}

TEST_F(NetmailHome, KillSentDeletedOtherwiseMarkedSent) {
    std::string kill = write_msg(1, ATTR_PRIVATE | ATTR_LOCAL | ATTR_KILL, "k", own);
    std::string keep = write_msg(2, ATTR_PRIVATE | ATTR_LOCAL, "s", own, "a long enough body to see a truncate\r");
    size_t keep_size = read_bytes(keep).size();
    netmail_scan();
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    apply_actions(e);
    EXPECT_FALSE(exists(kill));
    std::vector<uint8_t> k = read_bytes(keep);
    ASSERT_EQ(k.size(), keep_size);
    MessageHeader h;
    memcpy(h.bytes, k.data(), MessageHeader::SIZE);
    EXPECT_TRUE(h.attribute() & ATTR_SENT);
}

// Held and other mail for one node, in any order in the folder: a call that leaves the held packet
// behind still marks (or deletes) every message it sent, so none is packed and sent again.
TEST_F(NetmailHome, HeldMailKeepsNoMarkOfSentMailBack) {
    std::vector<std::pair<std::string, uint16_t>> msgs;
    for (uint32_t n = 1; n <= 8; n++) {
        uint16_t a = ATTR_PRIVATE | ATTR_LOCAL | (n % 2 ? uint16_t(ATTR_HOLD) : n % 4 ? uint16_t(ATTR_KILL) : uint16_t(0));
        msgs.push_back({write_msg(n, a, ("message " + std::to_string(n)).c_str(), own), a});
    }
    netmail_scan();
    MemorySink sink;
    FtnAddress to{0, 2, 5020, 1, 0};
    EXPECT_EQ(sink.send_entry_of(&to), OUTCOME_ALL_SENT);
    for (const auto& [path, a] : msgs) {
        SCOPED_TRACE(path);
        if (a & ATTR_KILL) {
            EXPECT_FALSE(exists(path));
            continue;
        }
        std::vector<uint8_t> b = read_bytes(path);
        ASSERT_GE(b.size(), MessageHeader::SIZE);
        MessageHeader h;
        memcpy(h.bytes, b.data(), MessageHeader::SIZE);
        EXPECT_EQ((h.attribute() & ATTR_SENT) != 0, !(a & ATTR_HOLD));
    }
}

TEST_F(NetmailHome, AttachesOfMailInTransitOnlyBareInboundNames) {
    std::string local_file = old_file(home + "/secret.cfg");
    std::string in_file = old_file(inbound + "routed.zip");
    // The origin is whatever the writer put there: one of our AKAs without the Local bit is no
    // local mail either.
    for (const FtnAddress& from : {FtnAddress{0, 2, 5020, 77, 0}, own}) {
        SCOPED_TRACE(from.node);
        write_msg(1, ATTR_PRIVATE | ATTR_FILE, (local_file + " routed.zip ../secret.cfg").c_str(), from);
        netmail_scan();
        std::vector<std::string> paths;
        for (const Queued& q : queued_files()) paths.push_back(q.path);
        EXPECT_NE(std::find(paths.begin(), paths.end(), in_file), paths.end());
        EXPECT_EQ(std::find(paths.begin(), paths.end(), local_file), paths.end());
        EXPECT_NE(log_text().find("Refused attach"), std::string::npos);
        queue_flush();
    }
}

TEST_F(NetmailHome, LocalAttachTakesFullPaths) {
    std::string f = old_file(home + "/files/send.zip");
    write_msg(1, ATTR_PRIVATE | ATTR_LOCAL | ATTR_FILE, f.c_str(), own);
    netmail_scan();
    bool found = false;
    for (const Queued& q : queued_files()) found = found || q.path == f;
    EXPECT_TRUE(found);
}

TEST_F(NetmailHome, CrashWithoutCrashMailGoesIntoTheHeldPacket) {
    g_config.set_flavour_flags(0);
    write_msg(1, ATTR_PRIVATE | ATTR_LOCAL | ATTR_CRASH, "c", own);
    netmail_scan();
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(exists(entry_packet_path(e, true, false)));
    std::vector<Queued> q = queued_files();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].file_flags & QF_HELD);
}

int at_once_requests = 0;
void count_at_once_request() {
    at_once_requests++;
}
int at_once_run() {
    return 1;
}

// Crash mail sent at once (and a request of that flavour) makes the packet it goes in a file to send
// at once, also when the packet was opened by other mail before; the send-at-once run then takes it.
TEST_F(NetmailHome, MailToGoAtOnceMakesItsPacketGoAtOnce) {
    const uint8_t at_once = FLAVOUR_SEND_CRASH | FLAVOUR_CRASH_AT_ONCE;
    struct Case {
        const char* name;
        uint8_t rule;
        std::vector<uint16_t> attributes; // of the messages, in folder order
        uint32_t request;                 // flavour of a file request made after the scan (0: none)
        bool at_once;
    };
    const Case cases[] = {
        {.name = "crash at once", .rule = at_once, .attributes = {ATTR_CRASH}, .request = 0, .at_once = true},
        {.name = "normal and crash at once in one packet", .rule = at_once, .attributes = {0, ATTR_CRASH}, .request = 0,
         .at_once = true},
        {.name = "crash sent, not at once", .rule = FLAVOUR_SEND_CRASH, .attributes = {ATTR_CRASH}, .request = 0,
         .at_once = false},
        {.name = "normal only", .rule = at_once, .attributes = {0}, .request = 0, .at_once = false},
        {.name = "request at once after normal mail", .rule = FLAVOUR_SEND_CRASH, .attributes = {0},
         .request = QC_AT_ONCE, .at_once = true},
        {.name = "request alone at once", .rule = 0, .attributes = {}, .request = QC_AT_ONCE, .at_once = true},
        {.name = "normal request", .rule = at_once, .attributes = {0}, .request = QC_NO_ROUTE, .at_once = false},
    };
    QueueHooks h{};
    h.send_at_once_request = count_at_once_request;
    FtnAddress to{0, 2, 5020, 1, 0};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        queue_set_hooks(&h);
        at_once_requests = 0;
        g_config.set_flavour_flags(k.rule);
        uint32_t n = 1;
        for (uint16_t a : k.attributes) write_msg(n++, uint16_t(ATTR_PRIVATE | ATTR_LOCAL | a), "m", own);
        netmail_scan();
        if (k.request) {
            ASSERT_NE(netmail_file_request("files.lst", &to, k.request), nullptr);
        }
        QueueEntry* e = queue_first_entry();
        ASSERT_NE(e, nullptr);
        std::string pkt = entry_packet_path(e, false, false);
        std::vector<Queued> q = queued_files();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].path, pkt);
        EXPECT_EQ(bool(q[0].file_flags & QF_AT_ONCE), k.at_once);
        EXPECT_EQ(bool(e->flags & QE_AT_ONCE), k.at_once);
        EXPECT_EQ(at_once_requests > 0, k.at_once);
        // A send-at-once run sends the packet just when it is to go at once.
        queue_set_hooks(nullptr);
        h.send_at_once_run = at_once_run;
        queue_set_hooks(&h);
        pkt_close_entry_packets(e);
        MemorySink sink;
        EXPECT_EQ(sink.send_entry_of(&to), k.at_once ? OUTCOME_ALL_SENT : OUTCOME_NOTHING);
        h.send_at_once_run = nullptr;
        queue_set_hooks(nullptr);
        queue_flush();
        for (const auto& f : std::filesystem::directory_iterator(netmail)) std::filesystem::remove(f.path());
    }
}

} // namespace

namespace {

TEST_F(NetmailHome, ScanPassRunsTheStepsOfTheKind) {
    struct Case {
        unsigned kind;
        bool netmail_packed, flow_queued;
    };
    const Case cases[] = {
        {.kind = MAILER_BINKLEY, .netmail_packed = true, .flow_queued = true},
        {.kind = MAILER_NONE_7, .netmail_packed = true, .flow_queued = false},
        {.kind = MAILER_INTERMAIL, .netmail_packed = true, .flow_queued = false},
        {.kind = MAILER_APX, .netmail_packed = false, .flow_queued = false},
        {.kind = MAILER_BINKLEY_IF_SET, .netmail_packed = true, .flow_queued = true},
    };
    for (const Case& c : cases) {
        g_config.set_mailer_kind(c.kind);
        std::string f = old_file(home + "/files/a.zip");
        std::string flow = old_file(out + "13940002.flo", f + "\n");
        write_msg(1, ATTR_PRIVATE | ATTR_LOCAL, "pass", own);
        outbound_scan_pass(0);
        bool packed = false, flowed = false;
        for (const Queued& q : queued_files()) {
            packed = packed || q.file_flags & QF_PACKET;
            flowed = flowed || q.path == f;
        }
        EXPECT_EQ(packed, c.netmail_packed) << c.kind;
        EXPECT_EQ(flowed, c.flow_queued) << c.kind;
        EXPECT_NE(outbound_last_scan_time(), 0) << c.kind;
        queue_flush();
        std::filesystem::remove(flow);
        std::filesystem::remove(netmail + "1.msg");
    }
}

} // namespace

namespace {

TEST_F(NetmailHome, RequestListAnsweredOnlyWithTheRequestBit) {
    for (bool answer : {false, true}) {
        g_config.set_flavour_flags(answer ? FLAVOUR_ANSWER_REQUESTS : 0);
        std::string req = old_file(out + "13940002.req", "files.lst\nnews.txt\n");
        flow_scan_outbound();
        QueueEntry* e = queue_first_entry();
        if (!answer) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        std::vector<Queued> q = queued_files();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_TRUE(q[0].file_flags & QF_PACKET);
        std::vector<uint8_t> p = read_bytes(q[0].path);
        std::string s(p.begin(), p.end());
        EXPECT_NE(s.find("files.lst"), std::string::npos);
        EXPECT_NE(s.find("news.txt"), std::string::npos);
        EXPECT_FALSE(exists(work_dir + "0.msg"));
        apply_actions(e);
        EXPECT_FALSE(exists(req)) << "answered: the request list goes once the entry is sent";
    }
}

// A request list its writer added to after our scan keeps the new request for the next pass.
TEST_F(NetmailHome, RequestListRewrittenAfterTheScanIsKept) {
    g_config.set_flavour_flags(FLAVOUR_ANSWER_REQUESTS);
    std::string req = old_file(out + "13940002.req", "files.lst\n");
    flow_scan_outbound();
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    write_text(req, "files.lst\nlater.zip\n");
    apply_actions(e);
    EXPECT_TRUE(exists(req));
    EXPECT_NE(log_text().find("changed since it was queued; it is kept"), std::string::npos);
}

} // namespace

namespace {

// Requests made while stored messages of an earlier run are still in the work directory: each takes
// a free name, the left-overs stay as they were, and a held request goes into the held packet.
TEST_F(NetmailHome, FileRequestsTakeFreeNamesAndTheirFlavour) {
    std::string left0 = old_file(work_dir + "0.msg", "left over 0"), left1 = old_file(work_dir + "1.msg", "left over 1");
    FtnAddress dest{0, 2, 5020, 7, 0};
    QueueEntry* a = netmail_file_request("first.lst", &dest, 0);
    QueueEntry* b = netmail_file_request("second.lst", &dest, 0);
    QueueEntry* h = netmail_file_request("held.lst", &dest, QC_HELD);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a);
    EXPECT_EQ(h, a);
    EXPECT_EQ(text_of(left0), "left over 0");
    EXPECT_EQ(text_of(left1), "left over 1");
    size_t messages = 0;
    for (const auto& f : std::filesystem::directory_iterator(work_dir)) messages += f.path().extension() == ".msg";
    EXPECT_EQ(messages, 2u) << "only the left-overs";

    std::string normal = text_of(entry_packet_path(a, false, false)), held = text_of(entry_packet_path(a, true, false));
    EXPECT_NE(normal.find("first.lst"), std::string::npos);
    EXPECT_NE(normal.find("second.lst"), std::string::npos);
    EXPECT_EQ(normal.find("held.lst"), std::string::npos);
    EXPECT_NE(held.find("held.lst"), std::string::npos);
    for (const Queued& q : queued_files())
        EXPECT_EQ(bool(q.file_flags & QF_HELD), q.path == entry_packet_path(a, true, false)) << q.path;
}

struct PacketMessage {
    uint32_t attributes;
    FtnAddress origin;
    std::string subject;
};

// A type 2+ packet of the messages, through our writers.
void write_packet(const std::string& path, const FtnAddress& from, const FtnAddress& to, const std::vector<PacketMessage>& ms) {
    BufferedFile* f = file_open(path.c_str(), "w+bc");
    ASSERT_NE(f, nullptr);
    pkt_write_header(f, PKT_TYPE2PLUS, &from, &to, nullptr);
    for (const PacketMessage& m : ms) {
        msg_write_header(FORM_PACKED, f, "Someone", "Sysop", &m.attributes, m.subject.c_str(), nullptr, &m.origin, &to, nullptr);
        file_write("Hello\r", 1, 7, f); // the text with its NUL
    }
    file_write("\0\0", 1, 2, f);
    file_close(f);
}

TEST_F(NetmailHome, LoosePacketsQueuedWithTheirAllowedAttaches) {
    g_config.set_mailer_kind(MAILER_PACKETS);
    std::string bare_dir = home + "/second/";
    g_config.set_second_mailer_dir(bare_dir.c_str());
    std::string local_file = old_file(home + "/files/local.zip");
    std::string routed = old_file(bare_dir + "routed.zip");
    std::string secret = old_file(home + "/secret.cfg");
    FtnAddress remote{0, 2, 5020, 77, 0};
    std::string pkt = out + "0000abcd.pkt";
    // A packed message names no full path, whatever its origin and attributes say.
    write_packet(pkt, own, FtnAddress{0, 2, 5020, 1, 0},
                 {{.attributes = ATTR_PRIVATE | ATTR_FILE | ATTR_LOCAL, .origin = own, .subject = local_file},
                  {.attributes = ATTR_PRIVATE | ATTR_FILE, .origin = remote, .subject = secret + " routed.zip"},
                  {.attributes = ATTR_PRIVATE | ATTR_SENT, .origin = own, .subject = "already sent"},
                  {.attributes = ATTR_PRIVATE, .origin = own, .subject = "plain"}});
    old_file(home + "/not-a-packet.pkt", "short");
    std::filesystem::last_write_time(pkt, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    outbound_pack_packets("*.pkt");
    std::map<std::string, uint32_t> got;
    for (const Queued& q : queued_files()) got[q.path] = q.file_flags;
    EXPECT_TRUE(got.count(pkt));
    EXPECT_TRUE(got[pkt] & QF_DELETE);
    EXPECT_FALSE(got.count(local_file));
    EXPECT_TRUE(got.count(routed));
    EXPECT_FALSE(got.count(secret));
    std::string p = text_of(pkt);
    EXPECT_EQ(p.find("already sent"), std::string::npos) << "a sent message is taken out";
    EXPECT_NE(p.find("plain"), std::string::npos);
}

// Blanking the attach names in the packet is our own write: the packet still counts as it was queued
// and is deleted once sent, while a tosser's append since the scan keeps it. The names are found
// where the message stands in the packet as rewritten by the scan.
TEST_F(NetmailHome, LoosePacketDeletedAfterOurPatchKeptAfterAnotherWrite) {
    g_config.set_mailer_kind(MAILER_PACKETS);
    std::string bare_dir = home + "/second/";
    g_config.set_second_mailer_dir(bare_dir.c_str());
    for (bool tosser_appends : {false, true}) {
        SCOPED_TRACE(tosser_appends ? "a tosser appended" : "only our patch");
        // Two bare names: a list whose names are blanked once sent.
        std::string local_file = "local" + std::to_string(tosser_appends) + ".zip";
        std::string other_file = "other" + std::to_string(tosser_appends) + ".zip";
        old_file(bare_dir + local_file);
        old_file(bare_dir + other_file);
        std::string pkt = out + "0000abc" + std::to_string(tosser_appends) + ".pkt";
        // A sent message ahead of it is taken out, so the names stand further up in the packet sent.
        write_packet(pkt, own, FtnAddress{0, 2, 5020, 1, 0},
                     {{.attributes = ATTR_PRIVATE | ATTR_SENT, .origin = own, .subject = "went before"},
                      {.attributes = ATTR_PRIVATE | ATTR_FILE, .origin = own, .subject = local_file + " " + other_file}});
        std::filesystem::last_write_time(pkt, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
        outbound_pack_packets("*.pkt");
        if (tosser_appends) std::ofstream(pkt, std::ios::binary | std::ios::app) << std::string(4, '\0');
        MemorySink sink;
        FtnAddress to{0, 2, 5020, 1, 0};
        EXPECT_EQ(sink.send_entry_of(&to), OUTCOME_ALL_SENT);
        std::string sent = sink.got[std::filesystem::path(pkt).filename().string()];
        EXPECT_EQ(sent.find(local_file), std::string::npos) << "the packet went with its attach names blanked";
        EXPECT_EQ(sent.find(other_file), std::string::npos);
        EXPECT_EQ(exists(pkt), tosser_appends);
        queue_flush();
    }
}

} // namespace

namespace {

// FIFOs named like a flow file, a .msg and the queue index: every scan goes past them at once.
TEST_F(NetmailHome, FifosInTheScannedPlacesBlockNothing) {
    std::string a = old_file(home + "/files/a.zip");
    old_file(out + "139c0002.flo", a + "\n");
    for (const std::string& p : {out + "139c0001.flo", netmail + "1.msg", queue_dir + "queue.idx"})
        ASSERT_EQ(mkfifo(p.c_str(), 0644), 0) << p;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10); // a blocked scan ends the child by SIGALRM
        flow_scan_outbound();
        netmail_scan();
        queue_resend_scan();
        bool queued = false;
        for (const Queued& q : queued_files()) queued = queued || q.path == a;
        _exit(queued ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "a scan blocked on a FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the real flow file beside them was not queued";
}

// A TavFix request of the folder: its edits reach nodes.tav (the table is marked changed), and its
// text is cut at the size a packet's request is cut at.
TEST_F(NetmailHome, TavFixOfTheFolderIsSavedAndItsTextCut) {
    g_config.set_tavfix_on(1);
    NodeRecord& alpha = g_nodes.nodes[0];
    node_set_passwords(&alpha, 0, "", "", "", "pw");
    for (NodePage& p : alpha.pages)
        p.flags &= ~PAGE_CHANGED;
    g_nodes.changed = 0;
    FtnAddress from{0, 2, 5020, 1, 0};
    auto request = [&](uint32_t number, const std::string& body) {
        std::string path = write_msg(number, ATTR_PRIVATE, "pw", from, body.c_str());
        std::vector<uint8_t> b = read_bytes(path);
        MessageHeader h;
        memcpy(h.bytes, b.data(), MessageHeader::SIZE);
        h.set_to("TavFix");
        h.set_dest_node(100);
        memcpy(b.data(), h.bytes, MessageHeader::SIZE);
        std::string text(b.begin() + MessageHeader::SIZE, b.end());
        text.replace(text.find("2:5020/1 "), 9, "2:5020/100 ");
        b.resize(MessageHeader::SIZE);
        b.insert(b.end(), text.begin(), text.end());
        write_bytes(path, b);
    };
    std::string filler;
    while (filler.size() < TAVFIX_TEXT_MAX) filler += "a line of no command\r";
    request(1, filler + "%PAUSE\r");
    netmail_scan();
    EXPECT_FALSE(alpha.news_or_paused()) << "read beyond the cut";
    EXPECT_EQ(g_nodes.changed, 0);
    request(2, "%PAUSE\r");
    netmail_scan();
    EXPECT_TRUE(alpha.news_or_paused());
    EXPECT_EQ(g_nodes.changed, 1) << "save_nodes would write nothing";
    g_config.set_tavfix_on(0);
}

TEST_F(NetmailHome, RemoteControlMessageMarkedReceivedInPlace) {
    g_config.set_tavfix_on(1);
    FtnAddress stranger{0, 2, 5020, 55, 0};
    std::string path = write_msg(1, ATTR_PRIVATE, "secret", stranger, "%HELP\r");
    // Addressed to TavFix at our own address.
    std::vector<uint8_t> b = read_bytes(path);
    MessageHeader h;
    memcpy(h.bytes, b.data(), MessageHeader::SIZE);
    h.set_to("TavFix");
    h.set_dest_node(100);
    memcpy(b.data(), h.bytes, MessageHeader::SIZE);
    std::string body(b.begin() + MessageHeader::SIZE, b.end());
    size_t intl = body.find("2:5020/1 ");
    ASSERT_NE(intl, std::string::npos);
    body.replace(intl, 9, "2:5020/100 ");
    b.resize(MessageHeader::SIZE);
    b.insert(b.end(), body.begin(), body.end());
    write_bytes(path, b);
    size_t size = b.size();
    netmail_scan();
    EXPECT_EQ(queue_first_entry(), nullptr) << "remote control is not packed";
    std::vector<uint8_t> after = read_bytes(path);
    ASSERT_EQ(after.size(), size);
    memcpy(h.bytes, after.data(), MessageHeader::SIZE);
    EXPECT_TRUE(h.attribute() & ATTR_RECEIVED);
    EXPECT_TRUE(std::equal(after.begin() + MessageHeader::SIZE, after.end(), b.begin() + MessageHeader::SIZE));
    EXPECT_EQ(log_text().find("secret"), std::string::npos) << "the password is never logged";
    g_config.set_tavfix_on(0);
}

} // namespace
