// File requests: request lines, the daily accounting, the internal processor over published
// directories and alias lists (limits, passwords, update times, hostile names), received "*.REQ"
// files and the external processor through a stand-in.
#include "mailer/freq/freq.h"
#include "mailer/queue/send.h"

#include "core/file/file.h"
#include "core/ftn/address.h"
#include "mailer/freq/freq_test_util.h"
#include "mailer/packet/packet_test_util.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/records.h"

#include <utime.h>
#include <chrono>
#include <map>
#include <vector>

namespace {

// Exercises file requests from the parsing of one request line to files lying in a real outbound
// queue. The plain tests call the parsers and the account record directly. The fixture tests build
// a throwaway home with an open and a password-guarded directory, then put a recorder in place of
// the queueing call, so the global list queued shows what a request would send. Configuration,
// node table and hooks are global too: a test sets them after the fixture's set-up, and clears
// queued before it looks at a second request. The last test puts the real queue back and follows
// the files until they are sent.
struct LineCase {
    const char* line;
    const char* name;
    const char* password;
    bool has_update;
    uint8_t older;
};

// Order does not matter after the name: an update time starts with + or -, a password with ! or |,
// and spaces around the parts are dropped. The sign ends up in update_older, 0 for + and 1 for -.
TEST(FreqLine, PartsAreFoundByTheirMarks) {
    const LineCase cases[] = {
        {.line = "FILES.LST", .name = "FILES.LST", .password = "", .has_update = false, .older = 0},
        {.line = "  FILES.LST  ", .name = "FILES.LST", .password = "", .has_update = false, .older = 0},
        {.line = "SECRET.ZIP !pw  ", .name = "SECRET.ZIP", .password = "pw", .has_update = false, .older = 0},
        {.line = "SECRET.ZIP |pw", .name = "SECRET.ZIP", .password = "pw", .has_update = false, .older = 0},
        {.line = "A.ZIP +1000 !x", .name = "A.ZIP", .password = "x", .has_update = true, .older = 0},
        {.line = "A.ZIP !x -1000", .name = "A.ZIP", .password = "x", .has_update = true, .older = 1},
    };
    for (const LineCase& c : cases) {
        FreqLine l;
        EXPECT_EQ(freq_parse_line(c.line, &l), 1) << c.line;
        EXPECT_EQ(l.name, c.name) << c.line;
        EXPECT_EQ(l.password, c.password) << c.line;
        EXPECT_EQ(l.has_update, c.has_update) << c.line;
        EXPECT_EQ(l.update_older, c.older) << c.line;
    }
    FreqLine l;
    // A number without colons is taken as the time value itself, so +1000 gives 1000 and not a
    // date.
    freq_parse_line("A.ZIP +1000", &l);
    EXPECT_EQ(l.update_time, 1000u);
}

TEST(FreqLine, LocalTimes) {
    struct tm t = {};
    // tm_year counts from 1900 and tm_mon from 0, so 98 and 11 mean December 1998. With tm_isdst
    // at -1, mktime decides about summer time itself, and the expected value follows the zone of
    // the machine running the test.
    t.tm_year = 98, t.tm_mon = 11, t.tm_mday = 31, t.tm_isdst = -1;
    EXPECT_EQ(freq_parse_time("98:12:31:00:00:00"), uint32_t(mktime(&t)));
    t = {};
    // Short years fall into two centuries: 98 above is 1998, while 5 is 2005, hence tm_year 105.
    // The same moment written with the full year 2005 must give the same value.
    t.tm_year = 105, t.tm_mon = 0, t.tm_mday = 2, t.tm_hour = 3, t.tm_isdst = -1;
    EXPECT_EQ(freq_parse_time("5:1:2:3:0:0"), uint32_t(mktime(&t)));
    EXPECT_EQ(freq_parse_time("2005:1:2:3:0:0"), uint32_t(mktime(&t)));
    // A date without the three time parts is refused just like plain text; 0 is the answer for a
    // time that cannot be read.
    EXPECT_EQ(freq_parse_time("98:12:31"), 0u);
    EXPECT_EQ(freq_parse_time("soon"), 0u);
}

// Refused are separators of both kinds, a drive colon, a leading dot, two dots in a row even
// inside a name, control characters and the empty name. Wildcards and inner spaces stay allowed,
// since requests may use patterns.
TEST(FreqLine, NamesThatWouldLeaveTheDirectory) {
    for (const char* bad : {"..\\..\\etc\\passwd", "../../home/x/.ssh/id_rsa", "/etc/passwd",
                            "C:AUTOEXEC.BAT", ".profile", "a/b", "a\\b", "..", "x..y", "", "a\tb"})
        EXPECT_EQ(freq_name_is_safe(bad), 0) << bad;
    for (const char* good : {"FILES.LST", "*.ZIP", "nodelist.?01", "A B.TXT"})
        EXPECT_EQ(freq_name_is_safe(good), 1) << good;
}

// Pins the stored layout byte by byte: four 32-bit fields with the low byte first, then one byte
// for per_day, which makes 4 * 4 + 1 = 17. The kilobyte value 0x0100 therefore shows up as 0, 1,
// 0, 0.
TEST(FreqRecord, AccountEntryIs17Bytes) {
    FreqAccountEntry e;
    e.set_key(0x01020304);
    e.set_own_offset(0x11121314);
    e.set_files(5);
    e.set_kilobytes(0x0100);
    e.set_per_day(1);
    const uint8_t golden[17] = {4, 3, 2, 1, 0x14, 0x13, 0x12, 0x11, 5, 0, 0, 0, 0, 1, 0, 0, 1};
    EXPECT_EQ(memcmp(e.bytes, golden, sizeof golden), 0);
    EXPECT_EQ(freq_account_table.size, 17u);
}

// One recorded queueing call. with_entry is true when the caller handed back the entry that the
// recorder had returned earlier, which is how a test sees that files were joined to one entry.
struct Queued {
    std::string path;
    uint32_t flags;
    bool with_entry;
};
std::vector<Queued> queued;
QueueEntry fake_entry;
// Copies the path, so a test can still read it after the request code has finished. The returned
// address serves only to be recognised when it comes back; the entry behind it stays unused.
QueueEntry* record_queue(NodeRecord*, QueueEntry* entry, const char* path, uint32_t flags) {
    queued.push_back({path, flags, entry == &fake_entry});
    return &fake_entry;
}

// The requester is 2:5020/99 and the own address 2:5020/1, so limit rules for zone 2 apply to it.
// Files in pub are free, those in secret need the password from the directory list.
struct Freq : FreqHome {
    NodeRecord node;
    std::string pub, secret;
    FtnAddress own = {0, 2, 5020, 1, 0};

    // The base set-up must run first: it zeroes the whole configuration block, and settings made
    // before it would be lost.
    void SetUp() override {
        FreqHome::SetUp();
        queued.clear();
        freq_set_queue(record_queue);
        g_config.akas.assign(1, own);
        address_set_tables(g_config.akas, {}, {});
        FtnAddress a[1] = {{0, 2, 5020, 99, 0}};
        node_set_identity(&node, a, 1, "Remote System");
        node.set_node_id(0x4242);
        pub = home / "pub/";
        secret = home / "secret/";
        mkdir(pub.c_str(), 0755);
        mkdir(secret.c_str(), 0755);
        // The 3000 bytes matter to the kilobyte test, where they count as 2 KB.
        write_text(pub + "FILES.LST", std::string(3000, 'l'));
        write_text(secret + "SECRET.ZIP", "zip");
        // One directory stands on each line, with an optional password after the exclamation mark.
        // The capital H is deliberate, because requests below send the password in small letters
        // and must still match.
        write_text(home / "dirs.lst", pub + "\n" + secret + " !Hunter2\n");
        g_config.set_freq_public_dirs((home / "dirs.lst").c_str());
        write_text(home / "freqhelp.txt", "How to request files: ask for FILES.LST.\n");
        g_config.set_freq_help_file((home / "freqhelp.txt").c_str());
    }
    // Undoes the global hooks and tables before the base class closes the log and clears the rest,
    // so that nothing of this node reaches the next test.
    void TearDown() override {
        freq_set_queue(nullptr);
        address_set_tables({}, {}, {});
        g_config.akas.clear();
        FreqHome::TearDown();
    }
    std::vector<std::string> queued_paths() {
        std::vector<std::string> v;
        for (const Queued& q : queued)
            v.push_back(q.path);
        return v;
    }
    // The response text queued last (a temporary file in the work directory).
    std::string response() {
        // Walks from the newest record back. rfind with position 0 tests for a prefix, so only a
        // file in the work directory counts as a response; without one the text is empty and a
        // later search in it finds nothing.
        for (auto it = queued.rbegin(); it != queued.rend(); ++it)
            if (it->path.rfind(work_dir, 0) == 0) return read_text(it->path);
        return std::string();
    }
};

// The small letters of the request still find the file in capitals. The flags must hold no delete
// flag, since a published file has to survive its sending.
TEST_F(Freq, ListedFileIsQueuedByAddress) {
    EXPECT_EQ(freq_internal("files.lst", &node), 1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].path, pub + "FILES.LST");
    EXPECT_EQ(queued[0].flags, uint32_t(FREQ_QUEUE_BY_ADDRESS));
}

TEST_F(Freq, LaterFilesGoToTheEntryOfTheFirst) {
    write_text(pub + "A1.TXT", "a");
    write_text(pub + "A2.TXT", "b");
    // Needed for the pattern to bring both files.
    g_config.set_freq_all_matches(1);
    freq_internal("A?.TXT", &node);
    ASSERT_EQ(queued.size(), 2u);
    // The first file is queued without an entry, by address; the entry that this call returns is
    // then passed along with the second.
    EXPECT_FALSE(queued[0].with_entry);
    EXPECT_TRUE(queued[1].with_entry);
    EXPECT_EQ(queued[1].flags & FREQ_QUEUE_ENTRY, uint32_t(FREQ_QUEUE_ENTRY));
}

TEST_F(Freq, UpdatePartSendsOnlyNewerFiles) {
    struct tm t = {};
    t.tm_year = 98, t.tm_mon = 11, t.tm_mday = 31, t.tm_isdst = -1;
    time_t cut = mktime(&t);
    // One hour before the limit, then one hour after it further down: the same request must first
    // give only a response and then the file.
    struct utimbuf old_time = {cut - 3600, cut - 3600};
    utime((pub + "FILES.LST").c_str(), &old_time);
    freq_internal("FILES.LST +98:12:31:00:00:00", &node);
    ASSERT_EQ(queued.size(), 1u); // the response only
    EXPECT_EQ(queued[0].path.rfind(work_dir, 0), 0u);
    struct utimbuf new_time = {cut + 3600, cut + 3600};
    utime((pub + "FILES.LST").c_str(), &new_time);
    queued.clear();
    freq_internal("FILES.LST +98:12:31:00:00:00", &node);
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued[0].path, pub + "FILES.LST");
}

// Three tries on one file: no password, a wrong one, the right one in other letter case. The list
// is cleared between them because response() and the counts would otherwise see the earlier try.
TEST_F(Freq, DirectoryPasswordIsNeededAndNeverLogged) {
    freq_internal("SECRET.ZIP", &node);
    EXPECT_NE(response().find("No file was found"), std::string::npos);
    EXPECT_NE(response().find("How to request files"), std::string::npos);
    queued.clear();
    freq_internal("SECRET.ZIP !wrong", &node);
    EXPECT_EQ(queued.size(), 1u); // only the response
    queued.clear();
    freq_internal("SECRET.ZIP !hunter2", &node);
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued[0].path, secret + "SECRET.ZIP");
    std::string log = log_text();
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("wrong"), std::string::npos);
    // The log keeps the name but shows three asterisks for the password, for refused and accepted
    // tries alike.
    EXPECT_NE(log.find("SECRET.ZIP !***"), std::string::npos);
}

TEST_F(Freq, ProtectedListsOnlyForAProvenProtectedNode) {
    std::string inner = home / "inner/";
    mkdir(inner.c_str(), 0755);
    write_text(inner + "INNER.TXT", "inner");
    write_text(home / "inner.lst", inner + "\n");
    g_config.set_freq_protected_dirs((home / "inner.lst").c_str());
    // Being marked as protected is not enough; the session must also have proven who is calling.
    // Only the pair 1, 0 opens the protected list.
    const struct {
        int is_protected, unproven;
        bool found;
    } cases[] = {{0, 0, false}, {1, 0, true}, {1, 1, false}};
    for (auto& c : cases) {
        queued.clear();
        node.set_is_protected(uint32_t(c.is_protected));
        freq_set_unproven_session(c.unproven);
        freq_internal("INNER.TXT", &node);
        // The mark is global and outlives the request, so it goes back to 0 before the next round
        // or test.
        freq_set_unproven_session(0);
        EXPECT_EQ(!queued.empty() && queued[0].path == inner + "INNER.TXT", c.found)
            << c.is_protected << c.unproven;
    }
}

TEST_F(Freq, AliasesWithPasswordsAndAliasesOfNames) {
    // Three kinds of alias: a full pattern, a full pattern with a password, and a bare name that
    // is itself looked up again in the published directories.
    write_text(home / "alias.lst", "NODELIST " + pub +
                                       "FILES.*\n"
                                       "PRIVATE " +
                                       secret +
                                       "*.ZIP !Sesame\n"
                                       "LIST FILES.LST\n");
    g_config.set_freq_public_aliases((home / "alias.lst").c_str());
    freq_internal("nodelist", &node);
    EXPECT_EQ(queued_paths(), std::vector<std::string>{pub + "FILES.LST"});
    queued.clear();
    freq_internal("PRIVATE", &node);
    EXPECT_EQ(queued.size(), 1u); // the not-found response
    queued.clear();
    freq_internal("PRIVATE !sesame", &node);
    EXPECT_EQ(queued_paths(), std::vector<std::string>{secret + "SECRET.ZIP"});
    queued.clear();
    freq_internal("LIST", &node); // an alias of another request name, found in the directories
    EXPECT_EQ(queued_paths(), std::vector<std::string>{pub + "FILES.LST"});
}

TEST_F(Freq, HostileNamesGetTheNotFoundAnswer) {
    std::string victim = home / "victim.txt";
    // This file really exists one level above pub. A name joined to the directory unchecked would
    // reach it, so the test does not pass merely because the target is absent.
    write_text(victim, "private");
    for (const char* name : {"..\\..\\etc\\passwd", "../victim.txt", "..\\victim.txt", "/etc/passwd",
                             "../../../../../etc/passwd", ".profile"}) {
        queued.clear();
        freq_internal(name, &node);
        ASSERT_EQ(queued.size(), 1u) << name;
        EXPECT_EQ(queued[0].path.rfind(work_dir, 0), 0u) << name;
        // Delete is right here, unlike for published files: the answer is a temporary text made
        // for this one request.
        EXPECT_EQ(queued[0].flags, uint32_t(FREQ_QUEUE_BY_ADDRESS | FREQ_QUEUE_PLAIN | FREQ_QUEUE_DELETE))
            << name;
        EXPECT_NE(response().find("No file was found"), std::string::npos) << name;
    }
}

TEST_F(Freq, RecursionSkipsLinkedDirectories) {
    // The star after the directory asks for its subdirectories as well.
    write_text(home / "dirs.lst", pub + "*\n");
    mkdir((pub + "sub").c_str(), 0755);
    write_text(pub + "sub/DEEP.TXT", "deep");
    // One link leads back to pub, which would list its files again and again, the other to the
    // secret directory, which would open it without its password. The exact list of two paths
    // below shows that neither was followed.
    symlink(pub.c_str(), (pub + "sub/loop").c_str());
    symlink(secret.c_str(), (pub + "outside").c_str());
    g_config.set_freq_all_matches(1);
    freq_internal("*.*", &node);
    std::vector<std::string> paths = queued_paths();
    EXPECT_EQ(paths, (std::vector<std::string>{pub + "FILES.LST", pub + "sub/DEEP.TXT"}));
}

TEST_F(Freq, LimitsRulePerDay) {
    for (int i = 1; i <= 11; i++)
        write_text(pub + "F" + std::to_string(100 + i) + ".TXT", "x");
    // The first rule is for zone 1 and must be passed over, or one file would be the limit. The
    // second allows ten files and 2048 KB, and its d makes the count hold for the day.
    write_text(home / "limits.txt", "1:* 1 1\n2:* 10 2048 d\n");
    g_config.set_freq_limits_file((home / "limits.txt").c_str());
    g_config.set_freq_all_matches(1);
    // Eleven files match, F101.TXT to F111.TXT. Ten are sent, one is held back, and the result is
    // 0 because the request was not met in full.
    EXPECT_EQ(freq_internal("F*.TXT", &node), 0);
    ASSERT_EQ(queued.size(), 11u); // ten files and the response
    std::string text = response();
    EXPECT_NE(text.find("1 file(s) were not sent"), std::string::npos) << text;
    EXPECT_NE(text.find("per day at most 10 files"), std::string::npos) << text;
    FreqAccountEntry e;
    ASSERT_EQ(freq_accounting_find(&node, &e), 1);
    EXPECT_EQ(e.files(), 10u);
    EXPECT_EQ(e.per_day(), 1u);
    // The same day, the next request finds the limit reached.
    queued.clear();
    // The count of ten comes from the stored account, so even a single other file is now refused
    // and only the response is queued.
    freq_internal("FILES.LST", &node);
    EXPECT_EQ(queued.size(), 1u);
}

TEST_F(Freq, KilobyteLimit) {
    // A file limit of 0 means no limit on the number of files, leaving just the 2 KB.
    write_text(home / "limits.txt", "2:* 0 2\n");
    g_config.set_freq_limits_file((home / "limits.txt").c_str());
    freq_internal("FILES.LST", &node); // 3000 bytes: 2 KB, within the limit
    EXPECT_EQ(queued_paths(), std::vector<std::string>{pub + "FILES.LST"});
    queued.clear();
    // Another 2 KB would bring the sum to 4, above the limit of 2, so this time the response
    // explains the refusal.
    freq_internal("FILES.LST", &node);
    EXPECT_NE(response().find("at most 2 KB"), std::string::npos);
}

TEST_F(Freq, PatternAloneDeniesAndBadRulesAreNotApplied) {
    // The word ten is not a number. Such a rule is logged and passed over, and the request is
    // answered as if it were not there.
    write_text(home / "limits.txt", "2:5020/1 ten\n");
    g_config.set_freq_limits_file((home / "limits.txt").c_str());
    freq_internal("FILES.LST", &node);
    EXPECT_EQ(queued_paths(), std::vector<std::string>{pub + "FILES.LST"});
    EXPECT_NE(log_text().find("not understood"), std::string::npos);
    // A pattern with nothing after it refuses the matching nodes outright. The changed file takes
    // effect with the next request.
    write_text(home / "limits.txt", "2:5020/*\n");
    queued.clear();
    EXPECT_EQ(freq_internal("FILES.LST", &node), 0);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(response().find("matching 2:5020/* are not answered"), std::string::npos);
}

TEST_F(Freq, AccountingRecordsByIdAndByName) {
    FreqAccountEntry a, b, c;
    ASSERT_EQ(freq_accounting_find(&node, &a), 1);
    // The file opens with a 2-byte header, so the first record lies at offset 2.
    EXPECT_EQ(a.own_offset(), 2u);
    a.set_files(3);
    ASSERT_EQ(freq_accounting_save(&a), 1);
    NodeRecord mail;
    mail.send.bytes.assign(161, 0);
    mail.send.mail_send()->set_address("user@example.org");
    ASSERT_EQ(freq_accounting_find(&mail, &b), 1);
    // A mail correspondent has no node id, so its key is 0 and its address is stored as text
    // behind the record to tell it from others.
    EXPECT_EQ(b.key(), 0u);
    EXPECT_EQ(b.own_offset(), 2u + 17u);
    // Asking again must find the record just made and not add a second one.
    ASSERT_EQ(freq_accounting_find(&mail, &c), 1);
    EXPECT_EQ(c.own_offset(), b.own_offset());
    ASSERT_EQ(freq_accounting_find(&node, &c), 1);
    // The count saved earlier survived the adding of the second record.
    EXPECT_EQ(c.files(), 3u);
    std::string file = read_text(home / "freq.tav");
    // In numbers: 2 for the header, 17 for each of two records, 16 for the address and 1 for its
    // closing zero, 53 in all.
    EXPECT_EQ(file.size(), 2u + 17u + 17u + strlen("user@example.org") + 1);
}

TEST_F(Freq, AccountingFileCutShortStartsAgain) {
    // An empty file lacks even the header. It must be begun anew, with header and first record, 2
    // + 17 = 19 bytes, and not be taken as an error.
    write_text(home / "freq.tav", "");
    FreqAccountEntry a;
    ASSERT_EQ(freq_accounting_find(&node, &a), 1);
    EXPECT_EQ(a.own_offset(), 2u);
    EXPECT_EQ(read_text(home / "freq.tav").size(), 2u + 17u);
}

TEST_F(Freq, PurgeKeepsTodaysPerDayRecords) {
    // The node's record is to last one session, the mail correspondent's a whole day. That puts a
    // record to be dropped in front of one to be kept.
    g_config.set_freq_per_day_nodes(0);
    g_config.set_freq_per_day_others(1);
    NodeRecord mail;
    mail.send.bytes.assign(161, 0);
    mail.send.mail_send()->set_address("user@example.org");
    FreqAccountEntry a, b;
    freq_accounting_find(&node, &a); // per session
    freq_accounting_find(&mail, &b); // per day
    b.set_files(7);
    freq_accounting_save(&b);
    freq_accounting_purge();
    std::string file = read_text(home / "freq.tav");
    ASSERT_EQ(file.size(), 2u + 17u + strlen("user@example.org") + 1);
    FreqAccountEntry c;
    ASSERT_EQ(freq_accounting_find(&mail, &c), 1);
    // The kept record moved from offset 19 to 2 when the first one went, so the offset stored
    // inside it must be rewritten too; a later save would otherwise go to the wrong place.
    EXPECT_EQ(c.own_offset(), 2u);
    EXPECT_EQ(c.files(), 7u);
    // Another day's file is dropped whole.
    file[0] = char(uint8_t(file[0]) ^ 1);
    write_text(home / "freq.tav", file);
    freq_accounting_purge();
    EXPECT_FALSE(exists(home / "freq.tav"));
}

TEST_F(Freq, ReqFiles) {
    g_config.set_freq_delete_answered(1);
    // Four lines but two requests: the empty line and the one of spaces are not counted, and the
    // spaces after the password are no part of it.
    write_text(inbound + "1.req", "FILES.LST\n\n   \nSECRET.ZIP !Hunter2  \n");
    EXPECT_EQ(freq_answer_req_file((inbound + "1.req").c_str(), &node), 2);
    EXPECT_FALSE(exists(inbound + "1.req"));
    EXPECT_EQ(queued_paths(), (std::vector<std::string>{pub + "FILES.LST", secret + "SECRET.ZIP"}));
    // Reading stops at the line with the byte 0x80. The one request before it is answered and
    // counted, the line after it is not reached, and the file stays although answered files are to
    // be deleted.
    write_text(inbound + "2.req", "FILES.LST\nBAD\x80NAME\nSECRET.ZIP\n");
    queued.clear();
    EXPECT_EQ(freq_answer_req_file((inbound + "2.req").c_str(), &node), 1);
    EXPECT_TRUE(exists(inbound + "2.req"));
}

// A .req of many names that find nothing gets one answer text naming them all, the help once.
TEST_F(Freq, ReqFileOfUnknownNamesGetsOneText) {
    std::string req;
    // Names without a match count as answered too, so the result is 1 + 3000 = 3001.
    for (int i = 0; i < 3000; i++) req += "NOPE" + std::to_string(i) + ".ZIP\n";
    write_text(inbound + "3.req", "FILES.LST\n" + req);
    EXPECT_EQ(freq_answer_req_file((inbound + "3.req").c_str(), &node), 3001);
    std::vector<std::string> texts;
    for (const Queued& q : queued)
        if (q.path.rfind(work_dir, 0) == 0) texts.push_back(q.path);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(queued_paths()[0], pub + "FILES.LST");
    std::string text = read_text(texts[0]);
    EXPECT_NE(text.find("NOPE0.ZIP"), std::string::npos);
    EXPECT_NE(text.find("NOPE2999.ZIP"), std::string::npos);
    size_t help = text.find("How to request files");
    EXPECT_NE(help, std::string::npos);
    EXPECT_EQ(text.find("How to request files", help + 1), std::string::npos) << "the help once";
    // The common answer comes last, after the found file.
    EXPECT_TRUE(queued.back().flags & FREQ_QUEUE_DELETE);
}

TEST_F(Freq, ExternalProcessorGetsEachValueAsOneWord) {
    std::string args = home / "args";
    std::string sent = home / "sent.zip";
    write_text(sent, "z");
    write_script(home / "proc", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args +
                                    "'\n"
                                    "cp \"$2\" '" +
                                    (home / "srif") +
                                    "'\n"
                                    "printf '=" +
                                    sent + "\\n+" + pub + "FILES.LST\\n' > \"$3\"\n");
    g_config.set_freq_external(1);
    g_config.set_freq_speed(57600);
    g_config.set_freq_command(((home / "proc") + " %o %s %t %x %b %a 100%q").c_str());
    // In a shell this name would run touch. No file PWNED may appear, neither in the home nor in
    // the current directory.
    node.name = "Evil $(touch PWNED); `touch PWNED` name";
    node.set_is_protected(1);
    EXPECT_EQ(freq_request_line("FILES.LST", &node), 1);
    std::string a = read_text(args);
    std::vector<std::string> lines;
    for (size_t p = 0, q; (q = a.find('\n', p)) != std::string::npos; p = q + 1)
        lines.push_back(a.substr(p, q - p));
    ASSERT_EQ(lines.size(), 7u);
    // Spaces in the name become underscores so that it stays one word; the other characters arrive
    // unchanged.
    EXPECT_EQ(lines[0], "Evil_$(touch_PWNED);_`touch_PWNED`_name");
    EXPECT_EQ(lines[3], "SECURE");
    EXPECT_EQ(lines[4], "57600");
    EXPECT_EQ(lines[5], "2:5020/99");
    // A percent sign before an unknown letter is passed on as it stands.
    EXPECT_EQ(lines[6], "100%q");
    EXPECT_FALSE(exists(home / "PWNED"));
    EXPECT_FALSE(exists("PWNED"));
    std::string srif = read_text(home / "srif");
    // The SRIF file is read line by line, so here the name keeps its spaces.
    EXPECT_NE(srif.find("Sysop Evil $(touch PWNED)"), std::string::npos);
    EXPECT_NE(srif.find("AKA 2:5020/99\n"), std::string::npos);
    EXPECT_NE(srif.find("Baud 57600\nTime -1\n"), std::string::npos);
    EXPECT_NE(srif.find("RemoteStatus PROTECTED\n"), std::string::npos);
    EXPECT_NE(srif.find("SystemStatus LISTED\n"), std::string::npos);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].path, sent);
    EXPECT_EQ(queued[0].flags, uint32_t(FREQ_QUEUE_BY_ADDRESS | FREQ_QUEUE_DELETE));
    EXPECT_EQ(queued[1].path, pub + "FILES.LST");
    EXPECT_TRUE(queued[1].with_entry);
    // The request list, the response list and the SRIF file are gone.
    EXPECT_FALSE(exists(lines[1]));
    EXPECT_FALSE(exists(lines[2]));
}

// A failed start gives 0 and queues nothing, not even a response, unlike a name that is not found.
TEST_F(Freq, ExternalProcessorThatCannotStart) {
    g_config.set_freq_external(1);
    g_config.set_freq_command("/nonexistent/processor %s");
    EXPECT_EQ(freq_request_line("FILES.LST", &node), 0);
    EXPECT_TRUE(queued.empty());
}

// A processor that never ends is killed at its time limit; the request stays unanswered.
TEST_F(Freq, ExternalProcessorThatHangsIsKilled) {
    write_script(home / "hang", "sleep 60\n");
    g_config.set_freq_external(1);
    g_config.set_freq_command((home / "hang %s").c_str());
    freq_set_processor_time_limit(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(freq_request_line("FILES.LST", &node), 0);
    // The script sleeps 60 seconds and the limit is 1. The bound of 30 leaves a slow machine room
    // and still proves that the script was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The limit is global and would cut off processors in later tests.
    freq_set_processor_time_limit(300);
    EXPECT_TRUE(queued.empty());
    EXPECT_NE(log_text().find("did not end within 1 s"), std::string::npos);
}

} // namespace

namespace {

// Request netmails in a received packet: only a netmail to an own AKA with the request attribute is
// answered, for the configured node of its origin or else the session's node.
TEST_F(Freq, RequestNetmailsInPackets) {
    set_test_tables();
    g_config.set_freq_delete_answered(1);
    free_node_table();
    // Makes 2:5020/99 a configured node, while 2:5020/77 below is known only through the session.
    g_nodes.nodes.push_back(node);
    std::vector<TestMessage> m(4);
    m[0].subject = "FILES.LST";
    m[0].attributes = ATTR_PRIVATE | ATTR_FREQ;
    m[0].origin = FtnAddress{1, 2, 5020, 99, 0};
    m[1].subject = "FILES.LST"; // no request attribute
    m[2].subject = "SECRET.ZIP !Hunter2";
    m[2].attributes = ATTR_FREQ;
    m[2].origin = FtnAddress{1, 2, 5020, 77, 0}; // no configured node: the session's
    m[3].subject = "FILES.LST";
    m[3].attributes = ATTR_FREQ;
    m[3].destination = FtnAddress{1, 2, 5020, 3, 0}; // not to us
    std::string pkt = inbound + "00000001.pkt";
    build_packet(pkt, PKT_TYPE2PLUS, m, "", true, FtnAddress{1, 2, 5020, 99, 0},
                 FtnAddress{1, 2, 5020, 1, 0});
    NodeRecord session;
    FtnAddress a[1] = {{0, 2, 5020, 77, 0}};
    node_set_identity(&session, a, 1, "Caller");
    pkt_scan_messages(pkt.c_str(), freq_packet_callback, 0, &session);
    EXPECT_EQ(queued_paths(), (std::vector<std::string>{pub + "FILES.LST", secret + "SECRET.ZIP"}));
    // The answered two are gone from the packet, the others stay.
    int left = 0;
    // The comma expression counts the message and then yields 0, which lets the scan go on to the
    // next one.
    pkt_scan_messages(
        pkt.c_str(), [](FtnMessage*, const FtnAddress*, void* n) { return ++*static_cast<int*>(n), 0; }, 0,
        &left);
    EXPECT_EQ(left, 2);
    free_node_table();
}

} // namespace

namespace {

// With the file queue itself: the request's files and the answer land in the requester's entry.
TEST_F(Freq, FoundFilesGoIntoTheFileQueue) {
    freq_set_queue(nullptr);
    free_node_table();
    node.set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    g_nodes.nodes.push_back(node);
    // The table's own element is passed, not the fixture's copy, because the entry keeps this
    // pointer and it is compared below.
    freq_internal("FILES.LST", &g_nodes.nodes[0]);
    freq_internal("NOTHERE.TXT", &g_nodes.nodes[0]);
    queue_lock();
    QueueEntry* e = queue_first_entry();
    queue_unlock();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->node, &g_nodes.nodes[0]);
    std::vector<std::string> paths;
    // The chain is read from the entry's file on disk. The caller owns it, so the paths are copied
    // out before it is freed.
    QueueRecord* chain = queue_chain_load(queue_file_name(e->id, "tq").c_str());
    for (QueueRecord* r = chain; r; r = r->next)
        if (r->type() == QREC_FILE_TO_SEND) paths.push_back(r->path);
    queue_chain_free(chain);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], pub + "FILES.LST");
    EXPECT_EQ(paths[1].rfind(work_dir, 0), 0u); // the answer
    // The flush between cycles drops the entries of the outbound: these stay queued until sent, and the
    // answer text goes with them.
    std::string answer = paths[1];
    queue_flush_and_compact();
    queue_resend_scan();
    struct Sink {
        std::map<std::string, std::string> got;
        std::string name;
        // Remembers the name under which the data that follows is collected; a record without a
        // send name gives an empty one.
        static int open(void*, QueueRecord* s, void* a) {
            static_cast<Sink*>(a)->name = s->send_name ? s->send_name : "";
            return 0;
        }
        static int write(const void* d, size_t n, void* a) {
            Sink* k = static_cast<Sink*>(a);
            k->got[k->name].append(static_cast<const char*>(d), n);
            return 0;
        }
    } sink;
    // The entry is looked up afresh, since the pointer e dates from before the flush.
    QueueEntry* again = nullptr;
    const FtnAddress to = node.addresses[0];
    ASSERT_TRUE(queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &again, &to));
    SendCallbacks cb{Sink::open, Sink::write, nullptr, nullptr, &sink};
    int outcome = queue_send_entry(again, nullptr, 0, &cb, nullptr);
    queue_entry_done(again, outcome);
    EXPECT_EQ(outcome, OUTCOME_ALL_SENT);
    EXPECT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got["FILES.LST"], std::string(3000, 'l'));
    // The published file was queued without the delete flag and must still be there, in contrast
    // to the answer text.
    EXPECT_TRUE(exists(pub + "FILES.LST"));
    queue_flush();
    EXPECT_FALSE(exists(answer)) << "the answer text goes once sent";
    free_node_table();
}

} // namespace
