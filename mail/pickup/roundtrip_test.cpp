// Mails our own writer makes, in every header style and alphabet the reading side knows, decoded
// back into the very bytes that were sent.
#include "mail/pickup/classify.h"
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_test_util.h"
#include "mail/transport/mailfile_test_util.h"

#include "core/crypto/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds mails with the writer's own fixture, decodes each with decode_incoming_email and compares
// the received file with the bytes that went in. One test sends whole files in each listed pair of
// style and alphabet, the other sends a file as three segments in different orders. Writer and
// decoder share a global configuration, so SetUp saves it and TearDown puts it back. A mail has to
// be finished before directories() is called, and directories() has to run before the decoder.
struct RoundTrip : DecodeHome {
    std::vector<uint8_t> saved_config;
    std::vector<FtnAddress> saved_akas;
    void SetUp() override {
        // The akas are saved apart from the raw bytes because they live in a vector outside that
        // array. Both are saved before the base SetUp, so they hold the state from before this
        // fixture.
        saved_config.assign(g_config.bytes, g_config.bytes + sizeof g_config.bytes);
        saved_akas = g_config.akas;
        DecodeHome::SetUp();
    }
    void TearDown() override {
        DecodeHome::TearDown();
        // The base TearDown has already run, so nothing it does to the configuration outlasts this
        // restore. The address tables are built from the akas and so have to be set after them.
        g_config.akas = saved_akas;
        address_set_tables(g_config.akas, {}, {});
        memcpy(g_config.bytes, saved_config.data(), saved_config.size());
    }
    // The writer's fixture clears the configuration: the directories of this home again.
    void directories() {
        config_set_home(home.c_str());
        g_config.set_queue_dir(queue_dir.c_str());
        g_config.set_temp_dir(temp_dir.c_str());
        g_config.set_work_dir(work_dir.c_str());
        g_config.set_inbound_dir(inbound.c_str());
        g_config.set_secure_inbound_dir(secure.c_str());
        g_config.set_netmail_dir((home + "/netmail/").c_str());
        ftn_settings().netmail_dir = home + "/netmail/";
    }
};

TEST_F(RoundTrip, EveryStyleAndAlphabetComesBackWhole) {
    struct Case {
        int protocol;
        int alphabet;
        uint8_t kind;
    } cases[] = {
        {.protocol = MAILFILE_PLAIN, .alphabet = CODEC_BASE64, .kind = CLASS_OWN},
        {.protocol = MAILFILE_PLAIN, .alphabet = CODEC_UU, .kind = CLASS_OWN},
        {.protocol = MAILFILE_PLAIN, .alphabet = CODEC_XX, .kind = CLASS_OWN},
        {.protocol = MAILFILE_PLAIN, .alphabet = CODEC_RADIX85, .kind = CLASS_OWN},
        {.protocol = MAILFILE_FTN, .alphabet = CODEC_BASE64, .kind = CLASS_SEAT},
        {.protocol = MAILFILE_FTN, .alphabet = CODEC_UU, .kind = CLASS_SEAT},
        {.protocol = MAILFILE_FTN, .alphabet = CODEC_RADIX85, .kind = CLASS_SEAT},
        {.protocol = MAILFILE_FIDS, .alphabet = CODEC_BASE64, .kind = CLASS_FIDS},
        {.protocol = MAILFILE_FIDS, .alphabet = CODEC_UU, .kind = CLASS_FIDS},
        {.protocol = MAILFILE_ALLFIX, .alphabet = CODEC_UU, .kind = CLASS_ALLFIX},
        {.protocol = MAILFILE_ALLFIX, .alphabet = CODEC_XX, .kind = CLASS_ALLFIX},
        {.protocol = MAILFILE_ALLFIX, .alphabet = CODEC_RADIX86, .kind = CLASS_ALLFIX},
        {.protocol = MAILFILE_ALLFIX, .alphabet = CODEC_RADIX85, .kind = CLASS_ALLFIX},
        {.protocol = MAILFILE_TRANS, .alphabet = CODEC_UU, .kind = CLASS_TRANSX},
        {.protocol = MAILFILE_TRANS, .alphabet = CODEC_XX, .kind = CLASS_TRANSX},
        {.protocol = MAILFILE_TRANS, .alphabet = CODEC_RADIX86, .kind = CLASS_TRANSX},
        {.protocol = MAILFILE_TRANS, .alphabet = CODEC_RADIX85, .kind = CLASS_TRANSX},
    };
    for (const Case& c : cases) {
        std::string data = binary_bytes(20000, unsigned(c.protocol * 10 + c.alphabet));
        std::string mail;
        {
            // The inner block ends the writer's fixture before directories() is called; only the
            // finished mail text outlives it.
            MailFileFixture f(c.protocol, c.alphabet, uint32_t(data.size()), "round.zip");
            std::string id;
            mail = f.header(id) + f.encoded(data) + f.trailer();
        }
        directories();
        // A round.zip from the case before would spoil the count of one and could change the new
        // file's name.
        std::filesystem::remove_all(inbound);
        std::filesystem::create_directories(inbound);
        std::string path = home + "/round.eml";
        write_text(path, mail);
        BufferedFile* file = file_open(path.c_str(), "rb");
        IncomingClassification cl;
        cl.kind = c.kind;
        cl.reply_address = "tav@example.org";
        cl.headers = read_header_list(file);
        // Reading the headers has moved the position, and the decoder is to start at the mail's
        // first line.
        file_seek(file, 0, 0);
        decode_incoming_email(file, &cl);
        file_close(file);
        auto files = received();
        // A fatal check, because the lines below dereference begin(), which is not allowed on an
        // empty result.
        ASSERT_EQ(files.size(), 1u) << c.protocol << "/" << c.alphabet << "\n" << mail.substr(0, 1500);
        EXPECT_EQ(files.begin()->first, "round.zip") << c.protocol << "/" << c.alphabet;
        EXPECT_EQ(files.begin()->second, data) << c.protocol << "/" << c.alphabet;
    }
}

// A file in three Trans- segments, the total named in the last alone, fed in any order: one file,
// whole, in every alphabet the style's mails come in.
TEST_F(RoundTrip, TransSegmentsJoinWhateverTheirOrder) {
    const std::string data = binary_bytes(9181, 14);
    // The sizes add up to the 9181 bytes of data, so the parts start at 0, 4000 and 8000.
    const uint32_t sizes[] = {4000, 4000, 1181};
    // Each order ends with a different part, so each of the three is once the one that completes
    // the file.
    const int orders[][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
    for (int alphabet : {CODEC_RADIX86, CODEC_RADIX85, CODEC_UU}) {
        std::vector<std::string> mails;
        uint32_t at = 0;
        for (int k = 0; k < 3; k++) {
            MailFileFixture f(MAILFILE_TRANS, alphabet, uint32_t(data.size()), "split.bin");
            // The part count and the whole file's CRC-32 go into the raw record before it is
            // parsed; the values of the single part are set afterwards, directly in the fields.
            f.file.set_u16(SentFileBody::parts_at, 3);
            f.file.set_u32(SentFileBody::crc_at, crc32_update(data.data(), data.size(), 0xFFFFFFFF));
            queue_record_parse(&f.file);
            std::string part = data.substr(at, sizes[k]);
            at += sizes[k];
            f.file.current_part = k;
            f.file.current_part_length = sizes[k];
            f.file.part_crc = crc32_update(part.data(), part.size(), 0xFFFFFFFF);
            std::string id;
            mails.push_back(f.header(id) + f.encoded(part) + f.trailer());
        }
        for (const auto& order : orders) {
            SCOPED_TRACE(std::to_string(alphabet) + " from part " + std::to_string(order[0] + 1));
            directories();
            // Both directories are emptied so that segments or a joined file from one order cannot
            // count in the next.
            for (const std::string& dir : {inbound, queue_dir}) {
                std::filesystem::remove_all(dir);
                std::filesystem::create_directories(dir);
            }
            for (int k : order) {
                std::string path = home + "/part.eml";
                write_text(path, mails[size_t(k)]);
                BufferedFile* file = file_open(path.c_str(), "rb");
                IncomingClassification cl;
                cl.kind = CLASS_TRANSX;
                cl.reply_address = "tav@example.org";
                cl.headers = read_header_list(file);
                file_seek(file, 0, 0);
                decode_incoming_email(file, &cl);
                file_close(file);
                // Nothing may reach the inbound until the last mail of the order: for {2, 0, 1}
                // the count is 0, 0 and then 1.
                EXPECT_EQ(received().size(), k == order[2] ? 1u : 0u) << "part " << k + 1 << "\n" << log_text();
            }
            auto files = received();
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(files.begin()->first, "split.bin");
            EXPECT_EQ(files.begin()->second, data);
        }
    }
}

} // namespace
