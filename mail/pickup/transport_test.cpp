// The netmail of a fetched mail in the form its destination asks for: a packed message or a P2K message
// in the pickup's collection packet, as the packet's kind says, else the next "*.MSG" of the folder.
#include "mail/pickup/classify.h"
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_test_util.h"
#include "mail/pickup/pickup.h"

#include "mail/mime/header_list.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Points the global configuration at a netmail folder under the test's home, with one address of
// our own and a known sysop name, and puts everything back afterwards, since g_config and the
// address tables are shared by the whole process.
struct NetmailForm : DecodeHome {
    std::string netmail;
    // Holds only the raw bytes of g_config; akas is set apart from them, so TearDown clears it by
    // hand.
    std::vector<uint8_t> saved_config;
    void SetUp() override {
        // Copied before the base SetUp runs, so changes that makes to these bytes are undone as
        // well.
        saved_config.assign(g_config.bytes, g_config.bytes + sizeof g_config.bytes);
        DecodeHome::SetUp();
        netmail = home + "/netmail/";
        std::filesystem::create_directories(netmail);
        g_config.set_netmail_dir(netmail.c_str());
        g_config.set_sysop_name("Test Sysop");
        // Must follow the setters above, because it takes its settings from g_config as it stands
        // at the call.
        ftn_settings_from_config();
        netmail_reset_numbering();
        g_config.akas = {{0, 2, 5020, 1, 0}};
        address_set_tables(g_config.akas, {}, {});
    }
    void TearDown() override {
        DecodeHome::TearDown();
        g_config.akas.clear();
        address_set_tables({}, {}, {});
        // The bytes go back before the settings are derived again; in the other order the test's
        // values would stay in force.
        memcpy(g_config.bytes, saved_config.data(), saved_config.size());
        ftn_settings_from_config();
        netmail_reset_numbering();
    }
};

struct Seen {
    int count = 0;
    bool p2k = false;
    std::string to, subject, text;
};

TEST_F(NetmailForm, AStrangersMailInTheFormOfTheCollectionPacket) {
    struct Case {
        const char* name;
        bool collect;
        int kind; // of the collection packet
        bool in_folder;
    } cases[] = {
        {.name = "P2K packet", .collect = true, .kind = PKT_P2K, .in_folder = false},
        {.name = "type 2+ packet", .collect = true, .kind = PKT_TYPE2PLUS, .in_folder = false},
        {.name = "not collected", .collect = false, .kind = PKT_P2K, .in_folder = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(netmail);
        std::filesystem::create_directories(netmail);
        // The folder was just emptied, so numbering starts afresh for each case.
        netmail_reset_numbering();
        g_config.set_collect_fetched_netmail(c.collect);
        std::string packet = home + "/collect";
        BufferedFile* p = file_open(packet.c_str(), "w+bc");
        ASSERT_NE(p, nullptr);
        FtnAddress from{0, 2, 5020, 999, 0}, to{0, 2, 5020, 1, 0};
        ASSERT_EQ(pkt_write_header(p, c.kind, &from, &to, nullptr), 1);
        PickupContext context;
        context.packet = p;
        std::string path = home + "/in.eml";
        write_text(path, "From: Some One <someone@example.com>\nSubject: hello there\n\nfirst line\nlast line\n");
        BufferedFile* f = file_open(path.c_str(), "rb");
        IncomingClassification cl;
        cl.context = &context;
        cl.subject = "hello there";
        cl.reply_address = "someone@example.com";
        cl.from = "Some One";
        cl.headers = read_header_list(f);
        // Reading the headers moved the file position; decoding has to start at the first header
        // line again.
        file_seek(f, 0, 0);
        EXPECT_EQ(decode_incoming_email(f, &cl), 0);
        file_close(f);
        EXPECT_TRUE(context.flags & 1);
        // Two zero bytes end a type 2+ packet. The whole messages must end before them: in a file
        // of 500 bytes at 498, but at 500 for P2K, which gets no such ending here.
        if (c.kind != PKT_P2K) file_write("\0\0", 1, 2, p);
        int64_t size = file_size(p);
        EXPECT_EQ(pkt_whole_messages_end(p, c.kind), size - (c.kind == PKT_P2K ? 0 : 2)) << "whole";
        file_close(p);
        // Read after file_close, so that buffered writes have reached the disk, and before the
        // rename takes the name away.
        std::string bytes = read_text(packet);
        // A default-constructed iterator is the end, so "not equal" means the folder holds at
        // least one entry.
        EXPECT_EQ(std::filesystem::directory_iterator(netmail) != std::filesystem::directory_iterator(), c.in_folder);
        if (c.in_folder) continue;
        // The scan call is given the path but not the kind, so the file first takes the extension
        // that fits its kind.
        std::string named = home + (c.kind == PKT_P2K ? "/collect.p2k" : "/collect.pkt");
        ASSERT_EQ(rename(packet.c_str(), named.c_str()), 0);
        Seen seen;
        pkt_scan_messages(
            named.c_str(),
            [](FtnMessage* m, const FtnAddress*, void* cookie) {
                Seen* s = static_cast<Seen*>(cookie);
                s->count++;
                s->p2k = m->flags & MSGF_P2K;
                s->to = m->header.to();
                s->subject = m->header.subject();
                s->text.assign(m->text_length, '\0');
                // Shrinks the text to the bytes really read, so a short read leaves no zero
                // padding.
                s->text.resize(file_read(s->text.data(), 1, s->text.size(), m->file));
                return 0;
            },
            0, &seen);
        EXPECT_EQ(seen.count, 1);
        EXPECT_EQ(seen.p2k, c.kind == PKT_P2K);
        EXPECT_EQ(seen.to, "Test Sysop");
        EXPECT_EQ(seen.subject, "hello there");
        // The line feeds of the mail body are expected as carriage returns in the netmail.
        EXPECT_NE(seen.text.find("first line\rlast line\r"), std::string::npos) << seen.text;
        // The reply address travels as a kludge of the packed form only.
        EXPECT_EQ(bytes.find("REPLYADDR someone@example.com") != std::string::npos, c.kind != PKT_P2K);
        unlink(named.c_str());
    }
}

} // namespace
