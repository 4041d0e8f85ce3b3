// "server.tav" read and written whole: the head, the binkp listener's block and the listen-address line.
#include "core/config/config.h"
#include "core/config/servers.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A file typed from the layout: switches FTP, binkp and SMTP, ident user "corvane"; block: port 24555,
// domain "fidonet", block size 8192, time-out 90 s, kind 7, history "binkp.his" trimmed to 300, policy 2
// with reverse DNS and bit 5 kept; listen line "127.0.0.1, 10.0.0.1".
std::vector<uint8_t> golden_server_file() {
    std::vector<uint8_t> f(81 + 249, 0);
    f[0] = 0x16 | 0x40; // bits 1, 2, 4 and a bit 6 that is kept as read
    memcpy(&f[1], "corvane", 7);
    f[81] = 0xEB;
    f[82] = 0x5F;
    memcpy(&f[83], "fidonet", 7);
    f[163] = 0x00;
    f[164] = 0x20;
    f[165] = 90;
    f[166] = 7;
    memcpy(&f[167], "binkp.his", 9);
    f[327] = 0x2C;
    f[328] = 0x01;
    f[329] = 0x02 | 0x04 | 0x20;
    const char line[] = "127.0.0.1, 10.0.0.1";
    f.insert(f.end(), line, line + sizeof line);
    return f;
}

TEST(ServerFile, GoldenFileReadFieldByField) {
    std::vector<uint8_t> image = golden_server_file();
    ServerFile s;
    ASSERT_EQ(parse_server_file(image.data(), image.size(), &s), 1);
    EXPECT_TRUE(s.head_on_file);
    EXPECT_TRUE(s.binkp_on_file);
    EXPECT_EQ(s.head.switches(), 0x56u);
    EXPECT_EQ(s.head.ftp_on(), 1u);
    EXPECT_EQ(s.head.binkp_on(), 1u);
    EXPECT_EQ(s.head.smtp_on(), 1u);
    EXPECT_EQ(s.head.ident_on() | s.head.pop3_on() | s.head.finger_on(), 0u);
    EXPECT_STREQ(s.head.ident_user(), "corvane");
    EXPECT_EQ(s.binkp.port(), 24555u);
    EXPECT_STREQ(s.binkp.domain(), "fidonet");
    EXPECT_EQ(s.binkp.block_size(), 8192u);
    EXPECT_EQ(s.binkp.timeout_seconds(), 90u);
    EXPECT_EQ(s.binkp.history_kind(), 7u);
    EXPECT_STREQ(s.binkp.history_file(), "binkp.his");
    EXPECT_EQ(s.binkp.history_trim(), 300u);
    EXPECT_EQ(s.binkp.caller_policy(), 2u);
    EXPECT_EQ(s.binkp.reverse_dns(), 1u);
    EXPECT_EQ(s.listen, "127.0.0.1, 10.0.0.1");
    EXPECT_TRUE(s.tail.empty());

    std::vector<uint8_t> back;
    server_file_image_build(s, &back);
    EXPECT_EQ(back, image) << "written back byte for byte";
}

TEST(ServerFile, ShortAndMissingParts) {
    const struct {
        const char* name;
        size_t size;          // of the golden file's first bytes, then extra
        std::string extra;
        bool binkp_on_file;
        uint16_t port;
        uint16_t block_size;  // zero past a block's end
        std::string listen;
        std::string tail;
    } cases[] = {
        {.name = "nothing", .size = 0, .extra = "", .binkp_on_file = false, .port = 24554, .block_size = 4096,
         .listen = "", .tail = ""},
        {.name = "a head cut short", .size = 40, .extra = "", .binkp_on_file = false, .port = 24554,
         .block_size = 4096, .listen = "", .tail = ""},
        {.name = "the head alone", .size = 81, .extra = "", .binkp_on_file = false, .port = 24554,
         .block_size = 4096, .listen = "", .tail = ""},
        {.name = "one byte of the block", .size = 82, .extra = "", .binkp_on_file = true, .port = 0xEB,
         .block_size = 0, .listen = "", .tail = ""},
        {.name = "the block without a line", .size = 330, .extra = "", .binkp_on_file = true, .port = 24555,
         .block_size = 8192, .listen = "", .tail = ""},
        {.name = "a line ended by CR LF and more behind it", .size = 330,
         .extra = std::string("1.2.3.4\r\nrest\0x", 15), .binkp_on_file = true, .port = 24555,
         .block_size = 8192, .listen = "1.2.3.4", .tail = std::string("rest\0x", 6)},
    };
    std::vector<uint8_t> golden = golden_server_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image(golden.begin(), golden.begin() + long(c.size));
        image.insert(image.end(), c.extra.begin(), c.extra.end());
        ServerFile s;
        ASSERT_EQ(parse_server_file(image.data(), image.size(), &s), 1);
        EXPECT_EQ(s.head_on_file, c.size > 0);
        EXPECT_EQ(s.binkp_on_file, c.binkp_on_file);
        EXPECT_EQ(s.binkp.port(), c.port);
        EXPECT_EQ(s.binkp.block_size(), c.block_size);
        EXPECT_EQ(s.listen, c.listen);
        EXPECT_EQ(s.tail, c.tail);
        if (!c.binkp_on_file) {
            EXPECT_EQ(s.binkp.timeout_seconds(), 60u) << "the defaults";
        }
        if (c.size == 40) {
            EXPECT_STREQ(s.head.ident_user(), "corvane");
        }
    }
}

TEST(ServerFile, HeadAndBlockWritesKeepTheOtherPart) {
    TempDir home;
    config_set_home(home.path.c_str());
    // No file: the head alone makes 81 bytes.
    ServerConfig head;
    head.set_finger_on(1);
    ASSERT_EQ(save_server_head(head), 1);
    EXPECT_EQ(read_text(home / "server.tav").size(), 81u);
    // The block and line go behind it; the head stays.
    BinkpListenerConfig block;
    binkp_listener_defaults(&block);
    block.set_port(30000);
    ASSERT_EQ(save_binkp_listener(block, ""), 1);
    std::string file = read_text(home / "server.tav");
    ASSERT_EQ(file.size(), 81u + 249 + 1) << "an empty line is written with its NUL";
    EXPECT_EQ(uint8_t(file[0]), 0x20);
    // A head write keeps block and line as they are on file.
    ASSERT_EQ(save_binkp_listener(block, "127.0.0.1"), 1);
    head.set_ftp_on(1);
    ASSERT_EQ(save_server_head(head), 1);
    ServerFile s;
    ASSERT_EQ(load_server_file(&s), 1);
    EXPECT_EQ(s.head.switches(), 0x22u);
    EXPECT_EQ(s.binkp.port(), 30000u);
    EXPECT_EQ(s.listen, "127.0.0.1");
    // A home as tavmkhome makes it keeps its listener port after a switch is toggled.
    ASSERT_EQ(save_server_config(ServerConfig{}), 1);
    ServerFile made;
    ASSERT_EQ(load_server_file(&made), 1);
    made.head.set_binkp_on(1);
    ASSERT_EQ(save_server_head(made.head), 1);
    ASSERT_EQ(load_server_file(&s), 1);
    EXPECT_EQ(s.binkp.port(), 24554u);
    EXPECT_EQ(s.head.binkp_on(), 1u);
    // A file that cannot be replaced: the old one stays and the write says so.
    ASSERT_EQ(mkdir((home / "server.tmp").c_str(), 0755), 0);
    write_text(home / "server.tmp/x", "x");
    head.set_smtp_on(1);
    EXPECT_EQ(save_server_head(head), 0);
    ASSERT_EQ(load_server_file(&s), 1);
    EXPECT_EQ(s.head.smtp_on(), 0u);
}

} // namespace
