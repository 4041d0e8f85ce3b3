// The UUCP spool and KA9Q queue readers over fixtures: which recipients are ours (whole addresses
// only), what each offer carries as the current recipient, and what stays of a job or pair.
#include "mail/pickup/pickup.h"

#include "core/lang/lang.h"
#include "mail/smtp/account_fields.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The recipients offered, and the answer: 1 for those listed in consume.
std::vector<std::string> seen, consume;
// Any value but 1 is returned for each offer without a look at consume: 0 leaves the message, -1
// stops the reader.
int answer = 1;

// Stands in for the dispatch: it notes the recipient that offer_each put in context->current and
// gives the scripted answer. whole must be 1, the value the spool readers pass.
int scripted(PickupContext* context, BufferedFile*, uint32_t, int whole) {
    std::string r = context->current ? static_cast<const char*>(context->current) : "";
    seen.push_back(r);
    EXPECT_EQ(whole, 1);
    if (answer != 1) return answer;
    // The match is on exact spelling, so a recipient has to be handed over just as the file had it
    // to be consumed.
    return std::find(consume.begin(), consume.end(), r) != consume.end() ? 1 : 0;
}
const PickupHooks scripted_hooks = {.dispatch = scripted};

struct Spools : RunStateTest {
    std::string spool;
    MailAccount account{};
    PickupContext context;

    void SetUp() override {
        RunStateTest::SetUp();
        // The readers take their log formats from main_message, so the language file is loaded
        // first.
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        spool = dir.path + "/spool/";
        mkdir(spool.c_str(), 0700);
        config_set_home(dir.path.c_str());
        g_config.set_temp_dir((dir.path + "/").c_str());
        g_config.set_keep_fetched_mail(0);
        account.set_from_user("bob");
        account.set_domain("example.org");
        MailAccountTransport t = mail_account_transport(&account);
        // The account gets the spool path through this setter; the readers ask pickup_store_path
        // for it.
        t.set_smtp_hosts(spool.c_str());
        context.account = &account;
        seen.clear();
        consume = {"bob@example.org", "gatehost!mysys.example.org!bob", "<Bob@Example.org>", "bob"};
        answer = 1;
        pickup_set_hooks(&scripted_hooks);
    }
    void TearDown() override {
        // The hooks are global, so they are taken out before another test can reach scripted.
        pickup_set_hooks(nullptr);
        g_config.set_keep_fetched_mail(0);
        RunStateTest::TearDown();
    }
    // Lists the spool sorted, because readdir gives no fixed order. Names with a leading dot are
    // skipped, and with them the . and .. entries.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        if (DIR* d = opendir(spool.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Runs one job per case and checks who was offered and what is left of the execute file. A job
// whose recipients are all consumed loses both files; otherwise the data file stays for those who
// remain.
TEST_F(Spools, UucpJobsKeepTheLinesOfOtherRecipients) {
    struct Case {
        const char* name;
        std::string rmail;                 // the "C rmail" lines of the execute file
        int answer;                        // of the dispatch (1: consume ours)
        int keep = 0;                      // the keep option
        std::vector<std::string> offered;  // recipients handed over
        std::string left;                  // the execute file afterwards, "" gone with its data file
    } cases[] = {
        {.name = "one of two lines",
         .rmail = "C rmail bob@example.org\nC rmail carol@example.org\n",
         .answer = 1,
         .offered = {"bob@example.org"},
         .left = "C rmail carol@example.org\n"},
        {.name = "one of two words",
         .rmail = "C rmail carol@example.org bob@example.org\n",
         .answer = 1,
         .offered = {"bob@example.org"},
         .left = "C rmail carol@example.org\n"},
        {.name = "only ours", .rmail = "C rmail bob@example.org\n", .answer = 1, .offered = {"bob@example.org"}, .left = ""},
        {.name = "bang path",
         .rmail = "C rmail gatehost!mysys.example.org!bob\n",
         .answer = 1,
         .offered = {"gatehost!mysys.example.org!bob"},
         .left = ""},
        {.name = "an address that only contains ours",
         .rmail = "C rmail xbob@example.org\nC rmail bob@example.org.evil\n",
         .answer = 1,
         .offered = {},
         .left = "C rmail xbob@example.org\nC rmail bob@example.org.evil\n"},
        {.name = "kept by the dispatch",
         .rmail = "C rmail bob@example.org\n",
         .answer = 0,
         .offered = {"bob@example.org"},
         .left = "C rmail bob@example.org\n"},
        {.name = "keep option",
         .rmail = "C rmail bob@example.org\n",
         .answer = 1,
         .keep = 1,
         .offered = {"bob@example.org"},
         .left = "C rmail bob@example.org\n"},
    };
    MailAccountTransport t = mail_account_transport(&account);
    // With these names the bang form of our address is peer, then system and domain, then user:
    // gatehost!mysys.example.org!bob.
    t.set_uucp_system("mysys");
    t.set_uucp_peer("gatehost");
    t.set_uucp_scheme(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The star stands outside the quotes so that the shell expands it; -f keeps an already
        // empty spool from being an error.
        std::system(("rm -f '" + spool + "'*").c_str());
        // These lines name no recipients, so a rewrite has to give them back unchanged ahead of
        // the C rmail lines.
        const std::string head = "U uucp gatehost\nF D.job1\n";
        write_text(spool + "X.job1", head + c.rmail);
        write_text(spool + "D.job1", "Subject: hi\n\nbody\n");
        seen.clear();
        answer = c.answer;
        // The keep case answers 1 like a consumed message and still expects both files untouched.
        g_config.set_keep_fetched_mail(uint32_t(c.keep));
        pickup_uucp_spool(&context);
        EXPECT_EQ(seen, c.offered);
        if (c.left.empty()) {
            EXPECT_TRUE(names().empty());
        } else {
            EXPECT_EQ(read_text(spool + "X.job1"), head + c.left);
            EXPECT_EQ(names(), (std::vector<std::string>{"D.job1", "X.job1"}));
        }
    }
}

TEST_F(Spools, Ka9qEnvelopesOfEachWriter) {
    struct Case {
        const char* name;
        std::string envelope;
        std::vector<std::string> offered;
        std::string left; // the envelope afterwards, "" gone with its message
    } cases[] = {
        {.name = "incoming spool form", .envelope = "From: a@x.net\nTo: bob@example.org\n", .offered = {"bob@example.org"}, .left = ""},
        {.name = "one of two recipients",
         .envelope = "From: a@x.net\nTo: bob@example.org\nTo: carol@example.org\n",
         .offered = {"bob@example.org"},
         .left = "From: a@x.net\nTo: carol@example.org\n"},
        {.name = "To first, with brackets and case",
         .envelope = "To: <Bob@Example.org>\nFrom: a@x.net\n",
         .offered = {"<Bob@Example.org>"},
         .left = ""},
        {.name = "not ours", .envelope = "From: a@x.net\nTo: xbob@example.org\n", .offered = {}, .left = "From: a@x.net\nTo: xbob@example.org\n"},
        {.name = "the user name alone", .envelope = "From: a@x.net\nTo: bob\n", .offered = {"bob"}, .left = ""},
        {.name = "three bare lines", .envelope = "host\na@x.net\nbob@example.org\n", .offered = {"bob@example.org"}, .left = ""},
        {.name = "bare lines with another recipient",
         .envelope = "host\na@x.net\nbob@example.org\ncarol@example.org\n",
         .offered = {"bob@example.org"},
         .left = "host\na@x.net\ncarol@example.org\n"},
        {.name = "two bare lines: the first is the sender", .envelope = "bob@example.org\nbob@example.org\n",
         .offered = {"bob@example.org"}, .left = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -f '" + spool + "'*").c_str());
        // The reader cuts the last four characters off 12.wrk and looks for the text in 12.txt.
        write_text(spool + "12.wrk", c.envelope);
        write_text(spool + "12.txt", "Subject: hi\n\nbody\n");
        seen.clear();
        pickup_ka9q_queue(&context);
        EXPECT_EQ(seen, c.offered);
        if (c.left.empty()) {
            EXPECT_TRUE(names().empty());
        } else {
            EXPECT_EQ(read_text(spool + "12.wrk"), c.left);
            EXPECT_EQ(names(), (std::vector<std::string>{"12.txt", "12.wrk"}));
        }
    }
}

TEST_F(Spools, Ka9qStopEndsTheQueueAfterThatPair) {
    write_text(spool + "1.wrk", "From: a@x.net\nTo: bob@example.org\n");
    write_text(spool + "1.txt", "one");
    write_text(spool + "2.wrk", "From: a@x.net\nTo: bob@example.org\n");
    write_text(spool + "2.txt", "two");
    // Envelopes are taken in sorted order, so 1.wrk is offered first. The -1 ends offer_each and
    // then the loop, so the second pair is not opened; nothing was consumed, and all four files
    // stay.
    answer = -1;
    pickup_ka9q_queue(&context);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(names().size(), 4u);
}

} // namespace
