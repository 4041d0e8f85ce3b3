// Mails our own writer makes, in every header style and alphabet the reading side knows, decoded
// back into the very bytes that were sent.
#include "mail/pickup/classify.h"
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_test_util.h"
#include "mail/transport/mailfile_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RoundTrip : DecodeHome {
    std::vector<uint8_t> saved_config;
    std::vector<FtnAddress> saved_akas;
    void SetUp() override {
        saved_config.assign(g_config.bytes, g_config.bytes + sizeof g_config.bytes);
        saved_akas = g_config.akas;
        DecodeHome::SetUp();
    }
    void TearDown() override {
        DecodeHome::TearDown();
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
        {.protocol = MAILFILE_TRANS, .alphabet = CODEC_UU, .kind = CLASS_TRANSX},
        {.protocol = MAILFILE_TRANS, .alphabet = CODEC_XX, .kind = CLASS_TRANSX},
    };
    for (const Case& c : cases) {
        std::string data = binary_bytes(20000, unsigned(c.protocol * 10 + c.alphabet));
        std::string mail;
        {
            MailFileFixture f(c.protocol, c.alphabet, uint32_t(data.size()), "round.zip");
            std::string id;
            mail = f.header(id) + f.encoded(data) + f.trailer();
        }
        directories();
        std::filesystem::remove_all(inbound);
        std::filesystem::create_directories(inbound);
        std::string path = home + "/round.eml";
        write_text(path, mail);
        BufferedFile* file = file_open(path.c_str(), "rb");
        IncomingClassification cl;
        cl.kind = c.kind;
        cl.reply_address = "tav@example.org";
        cl.headers = read_header_list(file);
        file_seek(file, 0, 0);
        decode_incoming_email(file, &cl);
        file_close(file);
        auto files = received();
        ASSERT_EQ(files.size(), 1u) << c.protocol << "/" << c.alphabet << "\n" << mail.substr(0, 1500);
        EXPECT_EQ(files.begin()->first, "round.zip") << c.protocol << "/" << c.alphabet;
        EXPECT_EQ(files.begin()->second, data) << c.protocol << "/" << c.alphabet;
    }
}

} // namespace
