// The dispatch fed message files: plain text in each transfer encoding that the gateway takes reaches
// it decoded; multipart mail and unknown encodings stay with the reader.
#include "mail/pickup/pickup.h"

#include "run/runstate.h"

#include "mail/gateway/gateway.h"
#include "mail/gateway/to_ftn.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Binary mode keeps the bytes as stored, which matters for the \r line ends and the 8-bit
// characters compared below. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The members are initialised in the order they are declared, so tmp has to stay ahead of home,
// which copies its path.
struct DispatchToGateway : ::testing::Test {
    TempDir tmp;
    std::string home = tmp.path, inbound;
    std::vector<FtnAddress> own = {{0, 2, 5020, 100, 0}};

    void SetUp() override {
        inbound = home + "/in/";
        mkdir(inbound.c_str(), 0700);
        config_set_home(home.c_str());
        g_config.accounts.assign(1, MailAccount{});
        g_config.accounts[0].set_domain("example.org");
        g_config.set_inbound_dir(inbound.c_str());
        g_config.set_temp_dir(home.c_str());
        g_config.akas = own;
        address_set_tables(own, {}, {});
        GatewayConfig out;
        out.set_gateway_flags(0x20);
        out.akas.push_back({0, 2, 5020, 999, 0});
        auto e = std::make_unique<GatewayEntry>();
        e->set_type_byte(1 | 1u << 4);
        // Mask 1 is the bit of account 0, the only account in the table.
        e->set_account_mask(1);
        e->lines[2] = "gw";
        out.entries.push_back(std::move(e));
        // The entry is saved and the loaded configuration dropped, so the dispatch works from the
        // saved form. The home directory has to be set before this.
        ASSERT_EQ(save_gateway_config(&out), 1);
        unload_gateway_config();
        action_word = ACTION_MAIL_POLL; // the gateway takes mail of unknown senders only in a mail poll
    }
    // These are globals that outlive the fixture, so they are emptied for the tests that follow.
    void TearDown() override {
        action_word = 0;
        unload_gateway_config();
        address_set_tables({}, {}, {});
        g_config.accounts.clear();
    }
    // The packed texts of the inbound's packets, joined.
    std::string tossed() {
        // The run's packets must be closed before they are read, or their text might not be
        // complete on disk.
        gateway_close_run_packets();
        std::string all;
        // Skipping names with a leading dot also skips the directory's own two entries. The order
        // of readdir is not fixed, so the tests search the joined text and do not compare it
        // whole.
        if (DIR* d = opendir(inbound.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') all += slurp(inbound + e->d_name);
            closedir(d);
        }
        return all;
    }
};

TEST_F(DispatchToGateway, PlainTextInEachEncodingIsGatedAndTheRestKept) {
    // A null text means that no packet may appear. Line ends turn into \r on the way, and in the
    // quoted-printable case the soft break joins two lines while =3D becomes an equals sign,
    // giving "softbreak = x\r".
    struct Case {
        const char* name;
        const char* head;
        const char* body;
        int result;
        const char* text;
    } cases[] = {
        {.name = "7bit", .head = "", .body = "hello there\n", .result = 1, .text = "hello there\r"},
        {.name = "8bit",
         .head = "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n",
         .body = "caf\xe9\n",
         .result = 1,
         .text = "caf\xe9\r"},
        {.name = "quoted-printable",
         .head = "Content-Transfer-Encoding: quoted-printable\n",
         .body = "soft=\nbreak =3D x\n",
         .result = 1,
         .text = "softbreak = x\r"},
        {.name = "base64",
         .head = "Content-Transfer-Encoding: base64\n",
         .body = "aGVsbG8gYmFzZTY0Cg==\n",
         .result = 1,
         .text = "hello base64\r"},
        {.name = "base64 with characters outside the alphabet",
         .head = "Content-Transfer-Encoding: base64\n",
         .body = "aGVs!bG8g*YmFz\x01ZTY0\nIG5v-dyB3 aG9sZQ==\n",
         .result = 1,
         .text = "hello base64 now whole"},
        {.name = "multipart",
         .head = "Content-Type: multipart/mixed; boundary=x\n",
         .body = "--x\n\nhi\n--x--\n",
         .result = 0,
         .text = nullptr},
        {.name = "unknown encoding",
         .head = "Content-Transfer-Encoding: x-uue\n",
         .body = "begin\n",
         .result = 0,
         .text = nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = home + "/m" + std::to_string(n++);
        std::ofstream(path, std::ios::binary)
            << "From: Petr <petr@example.net>\nTo: ivan@gw.example.org\nSubject: t\n" << c.head << "\n" << c.body;
        BufferedFile* f = file_open(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        PickupContext context;
        // The pointer must refer to the table's own element, not a copy, because the dispatch
        // derives the account's bit and index from its position.
        context.account = &g_config.accounts[0];
        EXPECT_EQ(process_incoming_email(&context, f, 1, 1), c.result);
        // No POP3 session is set in the context, so the rest of the message cannot be fetched and
        // the answer is 0, even for mail that was gated a moment before.
        EXPECT_EQ(process_incoming_email(&context, f, 1, 0), 0) << "a partial message is kept";
        file_close(f);
        std::string packets = tossed();
        if (c.text) {
            EXPECT_NE(packets.find(c.text), std::string::npos) << packets;
        } else {
            EXPECT_TRUE(packets.empty());
        }
        // The inbound is emptied after each case; a packet left over would break the check that
        // kept mail produces none.
        std::system(("rm -f '" + inbound + "'*").c_str());
    }
}

} // namespace
