/*
 * Queues small files for test destinations and then loads the .tq and .rq chains back from disk,
 * so the checks see what was really written and not what the entry holds in memory. The Queueing
 * fixture supplies one plain destination and the helpers that read a chain; Merging adds four mail
 * nodes on top, so that equal and unequal settings can meet. Action records are applied by hand
 * where their effect on a list file matters. The merge table and the directory for bare names are
 * global, so the fixture resets both after each test.
 */
#include "mailer/queue/queueing.h"

#include "core/config/gateway.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/send.h"

namespace {

// Owns every chain it loads until it is destroyed, so a test can hold record pointers from several
// reads side by side. A chain shows the file as it was when read; after more queueing it must be
// read again.
struct Queueing : QueueHome {
    FtnAddress alpha{0, 2, 5020, 1, 0};

    void TearDown() override {
        // Candidates point at entries, so the table is emptied before the base class tears down,
        // and no file of one test can merge with a file of the next.
        queue_merge_table_free();
        queue_set_bare_name_dir(nullptr);
        QueueHome::TearDown();
    }
    // The records of an entry's .tq.
    std::vector<QueueRecord*> chain(QueueEntry* e, const char* ext = "tq") {
        std::vector<QueueRecord*> out;
        loaded.push_back(queue_chain_load(queue_file_name(e->id, ext).c_str()));
        for (QueueRecord* r = loaded.back(); r; r = r->next)
            out.push_back(r);
        return out;
    }
    // Leaves out dead records, which a merge leaves behind in the chain of the first entry.
    std::vector<QueueRecord*> live(QueueEntry* e) {
        std::vector<QueueRecord*> out;
        for (QueueRecord* r : chain(e))
            if (r->type() != QREC_DEAD) out.push_back(r);
        return out;
    }
    std::vector<QueueRecord*> loaded;
    ~Queueing() override {
        for (QueueRecord* r : loaded)
            queue_chain_free(r);
    }
};

TEST_F(Queueing, CallerFlagsGiveFileFlags) {
    struct Case {
        uint32_t caller, file;
    };
    const Case cases[] = {
        {.caller = QC_DELETE, .file = 0x0100},         {.caller = QC_TRUNCATE, .file = 0x0200},
        {.caller = QC_MAIL_CLASS, .file = 0x0002},     {.caller = QC_HELD, .file = 0x0400},
        {.caller = QC_BUNDLE, .file = 0x0800},         {.caller = QC_PACKET, .file = 0x1000},
        {.caller = QC_PLAIN, .file = 0x0040},          {.caller = QC_TEMPORARY, .file = 0x4000},
        {.caller = QC_REFRESH, .file = 0x2000},        {.caller = QC_PASSED, .file = 0x8000},
        {.caller = QC_AFTER_RECEIPT, .file = 0x10000}, {.caller = QC_AT_ONCE, .file = 0x20000},
        {.caller = QC_JOIN, .file = 0x40000},
        // Caller flags that steer the queueing and never reach the record.
        {.caller = QC_LIST | QC_RECEIPT_COPY | QC_NO_RECORD | QC_COPY_TQ | QC_KEEP_TQ_OPEN | QC_NO_ROUTE, .file = 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(queue_file_flags_for(k.caller), k.file) << std::hex << k.caller;
        std::string p = make_file("f" + std::to_string(k.caller));
        // These flags are masked because they would return no entry or put other records around
        // the file record. The last case is thus queued with QC_KEEP_TQ_OPEN and QC_NO_ROUTE only,
        // which proves that they leave the flags at 0.
        uint32_t caller = (k.caller & ~(QC_LIST | QC_NO_RECORD | QC_RECEIPT_COPY | QC_COPY_TQ)) | QC_ADDRESS;
        QueueEntry* e = queue_files(&alpha, p.c_str(), nullptr, caller);
        ASSERT_NE(e, nullptr);
        std::vector<QueueRecord*> rs = live(e);
        ASSERT_FALSE(rs.empty());
        // Cases can share an entry and its chain grows, so the record of this case is the last
        // one.
        EXPECT_EQ(rs.back()->file_flags(), k.file) << std::hex << k.caller;
        EXPECT_EQ(rs.back()->file_size(), 10u);
        EXPECT_EQ(std::string(rs.back()->path), p);
    }
}

TEST_F(Queueing, ListFilePatchBlanksExactlyItsToken) {
    std::string a = make_file("out/0000aaaa.pkt"), b = make_file("out/0000bbbb.pkt");
    std::string list = home + "/list.txt";
    std::string text = "HEAD " + a + " " + b + " TAIL\n";
    write_bytes(list, std::vector<uint8_t>(text.begin(), text.end()));
    std::string names = a + " " + b;
    // The offset 5 is the length of "HEAD ", where the names start in the list. The first name is
    // therefore patched at 5 and the second at 5 plus its length plus 1.
    QueueEntry* e = queue_files(&alpha, names.c_str(), nullptr, QC_ADDRESS | QC_LIST | QC_DELETE, list.c_str(), 5);
    ASSERT_NE(e, nullptr);
    std::vector<QueueRecord*> rs = live(e);
    ASSERT_EQ(rs.size(), 4u); // file, patch, file, patch
    for (QueueRecord* r : {rs[1], rs[3]}) {
        ASSERT_EQ(r->type(), QREC_ACTION);
        queue_apply_action(r);
    }
    // Each name turns into as many blanks as it had letters, so the file keeps its length and the
    // text around the names stays where it was.
    std::string want = "HEAD " + std::string(a.size(), ' ') + " " + std::string(b.size(), ' ') + " TAIL\n";
    EXPECT_EQ(read_bytes(list), std::vector<uint8_t>(want.begin(), want.end()));
    // A single name under the list flag queues as without it: no patch.
    std::string c = make_file("out/0000cccc.pkt");
    QueueEntry* e2 = queue_files(&alpha, c.c_str(), nullptr, QC_ADDRESS | QC_LIST, list.c_str(), 0);
    ASSERT_EQ(e2, e);
    // Four records from the first call plus one file record; a patch would have made it six.
    EXPECT_EQ(live(e).size(), 5u);
}

// The patch carries the name it expects to find. Both names have the same length, so only the
// content at the offset tells that the list has changed.
TEST_F(Queueing, ListFileRewrittenMeanwhileIsNotBlanked) {
    std::string a = make_file("out/0000aaaa.pkt"), b = make_file("out/0000bbbb.pkt");
    std::string list = home + "/list.txt";
    std::string text = a + " " + b + "\n";
    write_bytes(list, std::vector<uint8_t>(text.begin(), text.end()));
    std::string names = a + " " + b;
    QueueEntry* e = queue_files(&alpha, names.c_str(), nullptr, QC_ADDRESS | QC_LIST, list.c_str(), 0);
    ASSERT_NE(e, nullptr);
    // Its owner compacts the list: other names now stand where ours stood.
    std::string theirs = b + " " + a + "\n";
    write_bytes(list, std::vector<uint8_t>(theirs.begin(), theirs.end()));
    for (QueueRecord* r : live(e))
        if (r->type() == QREC_ACTION) queue_apply_action(r);
    EXPECT_EQ(read_bytes(list), std::vector<uint8_t>(theirs.begin(), theirs.end()));
}

TEST_F(Queueing, PathsAreNamesFirstAndPatternsSecond) {
    std::string blanks = make_file("dir/with blank.zip");
    std::string bracket = make_file("dir/a[1].zip");
    make_file("dir/x1.txt");
    make_file("dir/x2.txt");
    std::filesystem::create_directories(home + "/dir/x3.txt"); // a directory: passed over
    QueueEntry* e = queue_files(&alpha, blanks.c_str(), nullptr, QC_ADDRESS);
    ASSERT_NE(e, nullptr);
    queue_files(&alpha, bracket.c_str(), nullptr, QC_ADDRESS);
    // The pattern is in capitals and still finds the lower-case names. It also matches the
    // directory x3.txt, so the four paths below are two literal names and two matches.
    queue_files(&alpha, (home + "/dir/X?.TXT").c_str(), nullptr, QC_ADDRESS);
    std::vector<std::string> paths;
    for (QueueRecord* r : live(e))
        paths.push_back(r->path);
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], blanks);
    EXPECT_EQ(paths[1], bracket);
    EXPECT_EQ(paths[2].substr(paths[2].size() - 6), "x1.txt");
    // Nothing found: no entry is made; no destination kind: nothing.
    EXPECT_EQ(queue_files(&alpha, (home + "/none").c_str(), nullptr, QC_ADDRESS), nullptr);
    EXPECT_EQ(queue_files(&alpha, blanks.c_str(), nullptr, 0), nullptr);
    // A bare name comes from the scanner's directory.
    queue_set_bare_name_dir((home + "/dir/").c_str());
    queue_files(&alpha, "x2.txt", nullptr, QC_ADDRESS);
    EXPECT_EQ(std::string(live(e).back()->path), home + "/dir/x2.txt");
}

// Under QC_NO_RECORD the result is null although the file was found, so success shows only in the
// use count.
TEST_F(Queueing, NoRecordStillCountsTheFile) {
    std::string p = make_file("t.pkt");
    EXPECT_EQ(queue_files(&alpha, p.c_str(), nullptr, QC_ADDRESS | QC_NO_RECORD | QC_DELETE | QC_TEMPORARY), nullptr);
    EXPECT_EQ(action_list_find(p.c_str(), USE_DELETE), 1);
    // Fetches the entry by address, as the call itself returned none.
    QueueEntry* e = queue_entry_get(&alpha, 0);
    EXPECT_TRUE(live(e).empty());
    EXPECT_FALSE(e->flags & QE_SENDABLE);
}

// One file gives one record in the .rq and two in the .tq: the file itself and the action that
// marks the copy as sent.
TEST_F(Queueing, ReceiptCopyAndIndex) {
    std::string p = make_file("r.zip");
    QueueEntry* e = queue_files(&alpha, p.c_str(), "send.zip", QC_ADDRESS | QC_RECEIPT_COPY);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->index, nullptr);
    EXPECT_EQ(e->index->queued(), 1u);
    EXPECT_EQ(e->index->flags() & (QI_THIS_RUN | QI_NO_RECEIPT_WAIT), uint32_t(QI_THIS_RUN | QI_NO_RECEIPT_WAIT));
    std::vector<QueueIndexRecord> idx;
    ASSERT_EQ(queue_idx_read_all(&idx), 1);
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_EQ(idx[0].id(), e->id);
    std::vector<QueueRecord*> rq = chain(e, "rq");
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_EQ(std::string(rq[0]->send_name), "send.zip");
    std::vector<QueueRecord*> tq = live(e);
    ASSERT_EQ(tq.size(), 2u);
    ASSERT_EQ(tq[1]->type(), QREC_ACTION);
    EXPECT_EQ(tq[1]->action(), QACTION_WRITE);
    // The action aims just behind the header of the .rq record, at the first bytes of its body.
    EXPECT_EQ(tq[1]->action_offset(), rq[0]->header.own() + QUEUE_HEADER_SIZE);
    EXPECT_EQ(std::string(tq[1]->path), queue_file_name(e->id, "rq"));
    // No other file flag was asked for, so the low byte of the mark is QF_SENT alone.
    EXPECT_EQ(tq[1]->data[0], QF_SENT);
}

// Four mail nodes with the ids 0x2001 to 0x2004 and equal settings, so that a test changes just
// the one it is about.
struct Merging : Queueing {
    void SetUp() override {
        Queueing::SetUp();
        g_nodes.nodes.clear();
        for (uint16_t i = 1; i <= 4; i++) {
            NodeRecord n = queue_test_node("Mail", uint16_t(10 + i), NODE_KIND_MAIL, 0x2000 + i);
            n.set_receipt_hours(24);
            n.set_send_mark(true);
            g_nodes.nodes.push_back(n);
        }
        // The fourth has a session password: never merged.
        node_set_passwords(&g_nodes.nodes[3], 0, "", "", "secret", "");
    }
    FtnAddress mail(uint16_t i) { return {0, 2, 5020, uint16_t(10 + i), 0}; }
};

// The first call leaves a candidate, the second moves the file into a shared entry and the third
// only adds a reference to it.
TEST_F(Merging, ThreeEqualNodesShareOneEntry) {
    std::string p = make_file("news.zip", 100);
    FtnAddress a1 = mail(1), a2 = mail(2), a3 = mail(3), a4 = mail(4);
    QueueEntry* e1 = queue_files(&a1, p.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    ASSERT_NE(e1, nullptr);
    ASSERT_EQ(queue_merge_table_size(), 1u);
    ASSERT_NE(queue_files(&a2, p.c_str(), nullptr, QC_ADDRESS | QC_DELETE), nullptr);
    ASSERT_NE(queue_files(&a3, p.c_str(), nullptr, QC_ADDRESS | QC_DELETE), nullptr);
    QueueEntry* m = nullptr;
    int multi = 0;
    for (QueueEntry* e = queue_first_entry(); e; e = e->next)
        if (e->flags & QE_MULTI) {
            m = e;
            multi++;
        }
    ASSERT_EQ(multi, 1);
    // The first entry keeps a dead record where the file was.
    std::vector<QueueRecord*> first = chain(e1);
    // The file had no action records, so a single dead record is all that stays behind.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->type(), QREC_DEAD);
    std::vector<QueueRecord*> rs = live(m);
    // One file record and three references, in the order in which the destinations were queued.
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(rs[0]->type(), QREC_FILE_TO_SEND);
    std::vector<uint32_t> ids;
    for (size_t i = 1; i < rs.size(); i++) {
        ASSERT_EQ(rs[i]->type(), QREC_DESTINATION_REF);
        ids.push_back(rs[i]->ref_node_id());
        EXPECT_EQ(rs[i]->ref_receipt_hours(), 24);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x2001, 0x2002, 0x2003}));
    // Sent once for all: one use count.
    EXPECT_EQ(action_list_find(p.c_str(), USE_DELETE), 1);
    // A node with a session password gets its own copy.
    QueueEntry* e4 = queue_files(&a4, p.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    EXPECT_NE(e4, m);
    EXPECT_EQ(live(e4).size(), 1u);
}

// Covers two ways to miss a merge, a path that differs only in case and a different receipt time,
// and then the repeat for the same node.
TEST_F(Merging, DifferentSettingsOrCaseOfPathDoNotMerge) {
    std::string upper = make_file("A.zip"), lower = make_file("a.zip");
    FtnAddress a1 = mail(1), a2 = mail(2);
    QueueEntry* e1 = queue_files(&a1, upper.c_str(), nullptr, QC_ADDRESS);
    QueueEntry* e2 = queue_files(&a2, lower.c_str(), nullptr, QC_ADDRESS);
    EXPECT_NE(e1, e2);
    EXPECT_FALSE(e2->flags & QE_MULTI);
    // Changed only after the first pair, so the path is the sole difference there; from here it is
    // 48 hours against 24.
    g_nodes.nodes[1].set_receipt_hours(48);
    std::string p = make_file("b.zip");
    e1 = queue_files(&a1, p.c_str(), nullptr, QC_ADDRESS);
    e2 = queue_files(&a2, p.c_str(), nullptr, QC_ADDRESS);
    EXPECT_FALSE(e2->flags & QE_MULTI);
    // Queued again for the same node: nothing new.
    size_t before = live(e1).size();
    // The candidate already belongs to this entry, so merge_into returns it and appends nothing.
    EXPECT_EQ(queue_files(&a1, p.c_str(), nullptr, QC_ADDRESS), e1);
    EXPECT_EQ(live(e1).size(), before);
}

TEST_F(Queueing, TextAndActionRecords) {
    QueueEntry* e = queue_entry_get(&alpha, 0);
    queue_add_text_record(e, "   a text");
    queue_add_action_record(e, QACTION_DELETE, (home + "/gone").c_str());
    std::vector<QueueRecord*> rs = live(e);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_STREQ(rs[0]->text, "a text");
    EXPECT_EQ(rs[1]->action(), QACTION_DELETE);
    EXPECT_EQ(std::string(rs[1]->path), home + "/gone");
}

} // namespace

namespace {

// The caller is to keep its file when the copy cannot be made: no record is written, and the file
// does not enter the delete list either.
TEST_F(Queueing, NoReceiptCopyMeansNotQueued) {
    std::string p = make_file("keep.zip");
    QueueEntry* e = queue_entry_get(&alpha, 0);
    // A directory where the copy should be: it cannot be opened.
    std::filesystem::create_directories(queue_file_name(e->id, "rq"));
    // The entry is returned all the same, because it was given and a file was found; the result
    // alone does not tell that nothing was queued.
    EXPECT_EQ(queue_files(e, p.c_str(), nullptr, QC_ENTRY | QC_RECEIPT_COPY | QC_DELETE), e);
    EXPECT_TRUE(live(e).empty());
    EXPECT_EQ(action_list_find(p.c_str(), USE_DELETE), -1);
    EXPECT_NE(log_text().find("is not queued"), std::string::npos);
}

} // namespace

namespace {

TEST_F(Queueing, EntriesForMailAddressesAndNews) {
    std::vector<uint8_t> record(MailDestinationBody::FIXED, 0);
    // The address is exactly 16 bytes long, so the copy leaves out its terminator; the zero-filled
    // record supplies it.
    memcpy(record.data(), "user@example.org", 16);
    QueueEntry* e = queue_entry_for_mail_address(record.data());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->node->send_kind(), NODE_KIND_MAIL);
    EXPECT_EQ(e->node->name, "user@example.org");
    std::vector<QueueRecord*> rs = live(e);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0]->type(), QREC_MAIL_DESTINATION);
    EXPECT_EQ(rs[0]->body, record);
    // Files for a mail destination record: a new entry of its own, the record first in its .tq.
    std::string p = make_file("m.txt");
    QueueEntry* m = queue_files(record.data(), p.c_str(), nullptr, QC_MAIL_RECORD);
    ASSERT_NE(m, nullptr);
    // The same record again still makes an entry of its own, as a mail record is not looked up
    // among those already queued.
    EXPECT_NE(m, e);
    rs = live(m);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0]->type(), QREC_MAIL_DESTINATION);
    EXPECT_EQ(rs[1]->type(), QREC_FILE_TO_SEND);

    GatewayEntry g;
    QueueEntry* n = queue_entry_for_news(&g);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->node->send_kind(), NODE_KIND_NEWS);
    EXPECT_EQ(n->node->news_or_paused(), 0u);
    // The node refers to this very object and not to a copy, so the gateway entry has to outlive
    // its use through the node.
    EXPECT_EQ(n->node->news_entry, &g);
}

} // namespace
