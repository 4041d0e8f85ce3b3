// mpack's message/partial mails stored out of order (one twice) join into the enclosed mail, which
// Python's email package takes apart into the file mpack was given.
#include "mail/mime/header_list.h"
#include "mail/mime/rfc822.h"
#include "mail/pickup/partial.h"
#include "mailer/queue/manifests.h"
#include "core/config/config.h"
#include "peer_util.h"
#include "tests/support/support.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

// Splits a generated text with mpack, hands the parts to partial_store_segment in a mixed order
// and checks the single joined mail that appears in the queue directory. Each part's number, total
// and id are read from its Content-Type header and passed on in a TransferContext. The queue
// directory must be set in the global configuration before the first part is stored.
TEST(PartialMpack, PartsInAnyOrderJoinIntoTheEnclosedMail) {
    REQUIRE_PEER("mpack");
    REQUIRE_AVAILABLE(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    TempDir t;
    std::string q = t / "q/";
    mkdir(q.c_str(), 0700);
    g_config.set_queue_dir(q.c_str());
    std::string original;
    // The lines all differ (i = 1 gives 7919, i = 13 gives 2944), so parts joined in the wrong
    // order would change the text.
    for (int i = 0; i < 3000; i++) original += "line " + std::to_string(i * 7919 % 100003) + " of the file\n";
    write_text(t / "msg.eml", original);
    std::string command = "cd " + t.path + " && mpack -s subj -m 25000 -o part msg.eml >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> parts;
    if (DIR* d = opendir(t.path.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "part.", 5) == 0) parts.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns names in no fixed order; the zero-padded numbers make a sort by name one by
    // part.
    std::sort(parts.begin(), parts.end());
    ASSERT_GE(parts.size(), 3u);
    std::vector<std::string> order(parts.rbegin(), parts.rend());
    // With three parts the order becomes 03, 02, 02, 01.
    order.insert(order.begin() + 1, parts[1]); // one of them twice
    for (const std::string& p : order) {
        SCOPED_TRACE(p);
        BufferedFile* f = file_open((t / p).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        HeaderList list = read_header_list(f);
        std::string type;
        for (const HeaderField* h = list.first; h; h = h->next)
            if (strcasecmp(h->name, "content-type:") == 0) type = std::string(h->name) + " " + h->value;
        const char* number = mime_find_param(type.c_str(), "number");
        const char* total = mime_find_param(type.c_str(), "total");
        const char* id = mime_find_param(type.c_str(), "id");
        // Any of the three may be null, and atoi must not be given a null pointer.
        ASSERT_TRUE(number && total && id) << type;
        TransferContext c;
        c.transport_id = mime_read_value(id, 200);
        c.part = uint32_t(atoi(number));
        c.parts = uint32_t(atoi(total));
        partial_store_segment(&c, f);
        file_close(f);
    }
    std::vector<std::string> joined;
    if (DIR* d = opendir(q.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 3 && n.substr(n.size() - 3) == ".in") joined.push_back(n);
        }
        closedir(d);
    }
    // Exactly one: the repeated part must not lead to a second joined mail.
    ASSERT_EQ(joined.size(), 1u);
    std::string script = t / "check.py";
    write_text(script, "import email, sys\n"
                       "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                       "want = open(sys.argv[2], 'rb').read()\n"
                       "got = [p.get_payload(decode=True) for p in m.walk() if not p.is_multipart()]\n"
                       "sys.exit(0 if m['Subject'] == 'subj' and want in got else 1)\n");
    // The script exits with 0 only if the subject is "subj" and one part decodes to exactly the
    // original bytes.
    std::string check = "/usr/bin/python3 " + script + " '" + q + joined[0] + "' " + t.path + "/msg.eml";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

} // namespace
