// A gateway list and a list-server entry in a throwaway home directory, and a callback set that
// collects the spool pairs the list server writes.
#pragma once

#include "mail/listserv/listserv.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "tests/support/support.h"

#include <strings.h>
#include <sys/stat.h>
#include <vector>

// Joins the two files of one queued mail: the text comes from "msg", and the sender and recipients
// from the lines of "dlv".
struct SpoolPair {
    uint32_t id = 0;
    std::string sender;
    std::vector<std::string> recipients;
    std::string text; // as on file (SMTP form)

    // The text as a receiving SMTP server makes it: one leading dot of each line dropped.
    std::string unstuffed() const {
        // Line ends change from CR LF to a bare LF, and a last line without an end gets one too:
        // "..a\r\nb" comes out as ".a\nb\n".
        std::string out;
        size_t at = 0;
        while (at < text.size()) {
            size_t e = text.find("\r\n", at);
            if (e == std::string::npos) e = text.size();
            std::string line = text.substr(at, e - at);
            if (!line.empty() && line[0] == '.') line.erase(0, 1);
            out += line + "\n";
            at = e + 2;
        }
        return out;
    }
    bool has(const std::string& part) const { return text.find(part) != std::string::npos; }
};

// The callbacks are given no pointer to the fixture, so what they need (cfg) and what they record
// meet in this one object. SetUp replaces it, so that nothing carries over from the test before.
struct Collected {
    std::vector<uint32_t> queued;
    std::vector<void*> extras;
    // Raised before use, so the first id tried is 0x101.
    uint32_t next = 0x100;
    std::string spool;
    GatewayConfig* cfg = nullptr;
    int released = 0;
    std::vector<std::string> log;
};
inline Collected& collected() {
    static Collected c;
    return c;
}

// Skips an id when either half of its pair is on file. With 0x101.msg present, for instance, the
// first call gives 0x102.
inline uint32_t test_next_id(const char* dir) {
    for (;;) {
        uint32_t id = ++collected().next;
        struct stat st;
        if (stat(spool_text_path(dir, id, "msg").c_str(), &st) != 0 &&
            stat(spool_text_path(dir, id, "dlv").c_str(), &st) != 0)
            return id;
    }
}
// The two vectors grow together: extras[i] belongs to queued[i].
inline void test_queue(uint32_t id, MailingList*, void* extra) {
    collected().queued.push_back(id);
    collected().extras.push_back(extra);
}
// Entries without a list, such as the list server's own, are passed over. The result points into
// the fixture's cfg and is good only until the next reload.
inline MailingList* test_find(const char* name) {
    for (auto& e : collected().cfg->entries)
        if (e->list && strcasecmp(e->lines[1].c_str(), name) == 0) return e->list.get();
    return nullptr;
}
// Only counts the call: the configuration goes on owning the list that test_find handed out.
inline void test_release(MailingList*) {
    collected().released++;
}
inline void test_print(BufferedFile* f) {
    for (auto& e : collected().cfg->entries)
        if (e->list && !(e->list->list_options() & LIST_HIDDEN))
            file_printf(f, "%s: %s\n", e->lines[1].c_str(), e->lines[0].c_str());
}
// The message number is dropped and only the formatted text is kept, cut to 1023 characters if
// longer.
inline void test_log(uint32_t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    collected().log.push_back(text);
}

inline SpoolPair read_pair(const std::string& spool, uint32_t id) {
    SpoolPair p;
    p.id = id;
    p.text = read_text(spool_text_path(spool.c_str(), id, "msg"));
    std::string env = read_text(spool_text_path(spool.c_str(), id, "dlv"));
    size_t at = 0;
    // The first line is the sender even when it is empty: "\na@b\n" gives an empty sender and one
    // recipient, not a recipient list that starts with "".
    bool first = true;
    while (at < env.size()) {
        size_t e = env.find('\n', at);
        if (e == std::string::npos) e = env.size();
        std::string line = env.substr(at, e - at);
        if (first)
            p.sender = line;
        else
            p.recipients.push_back(line);
        first = false;
        at = e + 1;
    }
    return p;
}

// The home directory with "gateway.tav": entry 0 the list server "listserv", entry 1 the list "news"
// ("News list"), entry 2 the list "other". set_up names the options; reload reads the file again as
// the gateway does before each pass.
struct ListFixture : RunStateTest {
    TempDir home;
    std::string spool;
    GatewayConfig cfg;
    std::string saved_tz;
    bool had_tz = false;

    void SetUp() override {
        RunStateTest::SetUp();
        if (const char* tz = getenv("TZ")) saved_tz = tz, had_tz = true;
        // Dates and weekdays in the tests must not depend on the machine's zone. TearDown puts the
        // old value back, or removes the variable if there was none.
        setenv("TZ", "UTC0", 1);
        tzset();
        // The home comes first, as the configuration file that set_up saves and reload reads is
        // found through it.
        config_set_home(home.path.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        spool = home / "spool";
        mkdir(spool.c_str(), 0700);
        collected() = Collected{};
        collected().spool = spool;
        collected().cfg = &cfg;
    }
    void TearDown() override {
        free_gateway_config(&cfg);
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        RunStateTest::TearDown();
    }

    static std::unique_ptr<GatewayEntry> entry(uint8_t type, const char* name, const char* description) {
        auto e = std::make_unique<GatewayEntry>();
        e->set_type_byte(type);
        e->lines[0] = description;
        e->lines[1] = name;
        return e;
    }
    // Writes the file from a configuration made by change and reads it back.
    template <class F> void set_up(F change) {
        // A scratch configuration, separate from cfg: change edits it before it is saved, so the
        // tests work with options that have been through the file.
        GatewayConfig g;
        g.akas = {FtnAddress{0, 2, 5020, 9, 0}};
        g.entries.push_back(entry(GATEWAY_LIST_SERVER, "listserv", "List server"));
        for (const char* name : {"news", "other"}) {
            auto e = entry(GATEWAY_MAILING_LIST, name, name[0] == 'n' ? "News list" : "Other list");
            e->list = std::make_unique<MailingList>();
            g.entries.push_back(std::move(e));
        }
        // Runs once all three entries exist, so change can address them by index.
        change(g);
        ASSERT_EQ(save_gateway_config(&g), 1);
        reload();
    }
    // Every list from before is freed here, so a pointer taken from news() must be fetched again
    // afterwards.
    void reload() {
        free_gateway_config(&cfg);
        ASSERT_EQ(load_gateway_config(&cfg), 1);
    }
    // Relies on the order in which set_up adds the entries.
    MailingList* news() { return cfg.entries[1]->list.get(); }

    // By default the member confirmed 600000 seconds, just under seven days, after subscribing.
    // Passing 0 for confirmed, no rights in flags and then setting a code makes a member that
    // listserv_member_pending accepts.
    static MailingListMember member(const char* address, uint8_t flags, uint32_t confirmed = 1797600000) {
        MailingListMember m;
        m.text2 = address;
        m.set_member_flags(flags);
        m.set_subscribed(1797000000);
        m.set_last_confirmed(confirmed);
        return m;
    }

    // The pairs queued since the last call.
    std::vector<SpoolPair> pairs() {
        // Clearing the queue means each pair is returned once. The files themselves stay in the
        // spool, so their ids remain taken for test_next_id.
        std::vector<SpoolPair> out;
        for (uint32_t id : collected().queued)
            out.push_back(read_pair(spool, id));
        collected().queued.clear();
        collected().extras.clear();
        return out;
    }

    // Runs one command mail through the list server and returns the pairs queued since the last
    // collection, so those of an earlier post that nobody collected come along too.
    std::vector<SpoolPair> request(const char* sender, const std::string& text, int help = 0) {
        std::string path = home / "request.txt";
        write_text(path, text);
        BufferedFile* f = file_open(path.c_str(), "rb");
        listserv_process_commands(sender, f, "listserv", "lists.test", spool.c_str(), 0x20, help, test_queue,
                                  test_next_id, test_print, test_log, test_find, test_release, nullptr);
        file_close(f);
        return pairs();
    }

    // Gives back only the result code. The pairs it queued wait until pairs() is called.
    int post(const char* sender, const std::string& text, uint32_t flags = 0, void* extra = nullptr) {
        std::string path = home / "post.txt";
        write_text(path, text);
        BufferedFile* f = file_open(path.c_str(), "rb");
        int r = listserv_distribute_post(sender, news(), f, spool.c_str(), "lists.test", test_next_id, test_queue,
                                         extra, flags);
        file_close(f);
        return r;
    }
};
