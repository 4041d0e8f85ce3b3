// Returned mail read by Python's email package (Debian's python3): no defects in the reply or its
// parts, a Date with its zone, the Auto-Submitted mark, and the returned message whole inside; for a
// UUCP account the leading "From " line is the envelope line, not a header.
#include "mail/pickup/dispatch.h"

#include "mail/pickup/classify.h"
#include "mail/smtp/account_fields.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/records.h"
#include "tests/interop/mail/mail_peers.h"

#include <gtest/gtest.h>

#include <dirent.h>

namespace {

// The parser with this policy records defects instead of raising them, so the script collects them
// from the message and each of its parts. A failed assert ends Python with a nonzero status and
// its reason on stderr. On success the last line prints the envelope line, or nothing after "ok"
// when there is none.
const char* check_script = R"(
import email, email.policy, email.utils, sys
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw, policy=email.policy.compat32)
bad = list(m.defects) + [d for p in m.walk() for d in p.defects]
assert not bad, bad
assert m.get_content_type() == 'multipart/mixed', m.get_content_type()
assert m['Auto-Submitted'] == 'auto-replied', m['Auto-Submitted']
assert email.utils.parsedate_to_datetime(m['Date']).tzinfo is not None, m['Date']
assert m['To'] == 'petr@example.net', m['To']
parts = m.get_payload()
assert [p.get_content_type() for p in parts] == ['text/plain', 'message/rfc822'], parts
inner = parts[1].get_payload()[0]
assert inner['Subject'] == 'hello', inner['Subject']
assert inner.get_payload().endswith('\nlast'), inner.get_payload()[-20:]
print('ok', m.get_unixfrom() or '')
)";

// Sets up one account in a queue directory of its own. The context points into g_config.accounts,
// so that vector must not be resized while a test uses the context.
struct ReturnsPython : QueueHome {
    PickupContext context;
    void SetUp() override {
        QueueHome::SetUp();
        g_config.accounts.assign(1, MailAccount{});
        g_config.accounts[0].set_from_user("bob");
        g_config.accounts[0].set_domain("example.org");
        mail_account_transport(&g_config.accounts[0]).set_uucp_system("mysys");
        context.account = &g_config.accounts[0];
    }
    void TearDown() override {
        QueueHome::TearDown();
        g_config.accounts.clear();
    }
    // Looks through the .tq files of the queue for a record that sends a file and returns its
    // path. With several such records the last one read wins; an empty result means that nothing
    // was queued or the directory did not open.
    std::string queued_reply() {
        std::string path;
        DIR* d = opendir(queue_dir.c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            std::string name = e->d_name;
            if (name.size() < 4 || name.substr(name.size() - 3) != ".tq") continue;
            // The path is copied into a std::string before the chain that holds it is freed.
            QueueRecord* first = queue_chain_load((queue_dir + name).c_str());
            for (QueueRecord* q = first; q; q = q->next)
                if (q->type() == QREC_FILE_TO_SEND && q->path) path = q->path;
            queue_chain_free(first);
        }
        if (d) closedir(d);
        return path;
    }
};

// Runs the same mail through transport types 0 and 1; the two replies should differ only in the
// leading envelope line.
TEST_F(ReturnsPython, EachReplyReadsWithoutDefects) {
    std::string python = mail_python_with("email");
    REQUIRE_AVAILABLE(!python.empty(), "python3");
    write_text(home + "/check.py", check_script);
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        // Removes the previous round's queue, since queued_reply could otherwise return the older
        // reply. The star stands outside the quotes so that the shell expands it.
        std::system(("rm -f '" + queue_dir + "'*").c_str());
        g_config.accounts[0].set_transport_type(uint32_t(type));
        // The 2000-character line tests a long line on its way through the reply, and "last" after
        // it lets the script see that the end was not cut off.
        std::string mail = "From: Petr <petr@example.net>\nTo: bob@example.org\nSubject: hello\n\n" +
                           std::string(2000, 'w') + "\nlast\n";
        write_text(home + "/mail", mail);
        BufferedFile* f = file_open((home + "/mail").c_str(), "rb");
        IncomingClassification c;
        c.context = &context;
        // The classification must come first, because the return takes what it knows of the
        // message from c.
        classify_incoming_email(f, &c, "bob@example.org");
        return_email_to_sender(&c, f, &g_config.accounts[0]);
        file_close(f);
        std::string reply = queued_reply();
        ASSERT_FALSE(reply.empty());
        std::string out = home + "/out";
        int rc = std::system((python + " " + home + "/check.py " + reply + " >" + out + " 2>&1").c_str());
        EXPECT_EQ(rc, 0) << read_text(out) << read_text(reply);
        // For type 1 Python must report the "From " line as the envelope. For type 0 there is
        // none, and print still puts its separating blank after "ok".
        EXPECT_EQ(read_text(out), type == 1 ? "ok From bob@example.org remote mysys\n" : "ok \n");
    }
}

} // namespace
