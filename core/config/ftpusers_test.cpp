// The FTP server's user and directory-set records: sizes, byte places, and the files' round trip.
#include "core/config/ftpusers.h"
#include "core/config/config.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

TEST(FtpRecords, SizesAndGoldenBytes) {
    EXPECT_EQ(sizeof FtpUserRecord::bytes, 374u);
    EXPECT_EQ(sizeof FtpDirEntry::bytes, 251u);
    EXPECT_EQ(sizeof FtpDirSetRecord::bytes, 32u);

    FtpUserRecord u;
    u.set_name("Bob");
    u.set_user_class(FTP_CLASS_EMAIL);
    u.set_full_access(1);
    u.set_user_number(0x0102);
    u.set_dir_set(0x0304);
    u.set_node_id(0x05060708);
    u.set_entry_count(2);
    u.set_days_left(0x0A0B);
    u.set_kb_down(0x11223344);
    u.set_max_sessions(7);
    u.set_download_rate(0xBEEF);
    std::vector<uint8_t> want(374, 0);
    memcpy(want.data(), "Bob", 3);
    want[330] = 0x82;
    want[331] = 0x02, want[332] = 0x01;
    want[333] = 0x04, want[334] = 0x03;
    want[335] = 0x08, want[336] = 0x07, want[337] = 0x06, want[338] = 0x05;
    want[339] = 2;
    want[341] = 0x0B, want[342] = 0x0A;
    want[355] = 0x44, want[356] = 0x33, want[357] = 0x22, want[358] = 0x11;
    want[367] = 7;
    want[372] = 0xEF, want[373] = 0xBE;
    EXPECT_EQ(std::vector<uint8_t>(u.bytes, u.bytes + 374), want);

    FtpDirEntry e;
    e.set_path("/pub/");
    e.set_rights(FTP_RIGHT_PATTERN | FTP_RIGHT_READ);
    EXPECT_EQ(e.bytes[250], 0x81);
    EXPECT_EQ(memcmp(e.bytes, "/pub/", 6), 0);

    FtpDirSetRecord s;
    s.set_changed(0x01020304);
    s.set_name("public");
    s.set_set_number(9);
    s.set_mount_count(3);
    uint8_t set_want[32] = {0x04, 0x03, 0x02, 0x01, 'p', 'u', 'b', 'l', 'i', 'c'};
    set_want[24] = 9;
    set_want[26] = 3;
    EXPECT_EQ(memcmp(s.bytes, set_want, 32), 0);
}

TEST(FtpRecords, ClassOneKeyIsTheNameAndAtMostFortyNineCharacters) {
    EXPECT_GE(strlen(ftp_class1_key_text), 30u);
    EXPECT_EQ(ftp_class1_key("bob"), "bob" + std::string(ftp_class1_key_text, 30));
    std::string long_name(39, 'n');
    EXPECT_EQ(ftp_class1_key(long_name.c_str()), long_name + std::string(ftp_class1_key_text, 10));
}

TEST(FtpRecords, ServerFileRoundTripAndDamage) {
    FtpServerFile f;
    f.head.set_revision(77);
    f.head.set_port(2121);
    f.bind_line = "127.0.0.1";
    f.ip_lines = {"10.*", "192.168.?.*"};
    for (uint16_t n : {3, 5}) {
        FtpDirSetText set;
        set.head.set_set_number(n);
        set.mounts.push_back(FtpMountText{"/srv/" + std::to_string(n) + "/", "/"});
        set.mounts.push_back(FtpMountText{"/srv/files/", "/pub/"});
        f.sets.push_back(set);
    }
    std::vector<uint8_t> image;
    ftp_server_image_build(f, &image);
    FtpServerFile back;
    ASSERT_EQ(parse_ftp_server_file(image.data(), image.size(), &back), 1);
    EXPECT_EQ(back.head.ip_line_count(), 2u);
    EXPECT_EQ(back.head.dir_set_count(), 2u);
    EXPECT_EQ(back.bind_line, "127.0.0.1");
    EXPECT_EQ(back.ip_lines, f.ip_lines);
    ASSERT_EQ(back.sets.size(), 2u);
    EXPECT_EQ(back.sets[1].head.set_number(), 5u);
    EXPECT_EQ(back.sets[1].mounts[0].real, "/srv/5/");
    EXPECT_EQ(back.sets[1].mounts[1].virt, "/pub/");
    // Headers first, then every set's mounts.
    size_t headers = FTP_SERVER_HEAD_SIZE + strlen("127.0.0.1") + 1 + 5 + 12;
    EXPECT_EQ(image[headers + 24], 3);
    EXPECT_EQ(image[headers + 32 + 24], 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[headers + 64])), "/srv/3/");
    image.pop_back();
    EXPECT_EQ(parse_ftp_server_file(image.data(), image.size(), &back), 0) << "a mount without its end";
}

TEST(FtpRecords, UsersFileIsSecretAndEntriesFollowAllRecords) {
    TempDir dir;
    config_set_home(dir.path.c_str());
    std::vector<FtpUserText> users(2);
    users[0].record.set_name("a");
    users[1].record.set_name("b");
    users[1].entries.resize(2);
    users[1].entries[1].set_path("/x/");
    FtpServerFile server;
    ASSERT_EQ(save_ftp_server_files(&server, users), 1);
    std::string file = read_text(dir / "ftpuser.tav");
    ASSERT_EQ(file.size(), 2 * 374 + 2 * 251u);
    EXPECT_EQ(uint8_t(file[339]), 0) << "entry count of the first";
    EXPECT_EQ(uint8_t(file[374 + 339]), 2);
    EXPECT_EQ(file.substr(2 * 374 + 251, 4), std::string("/x/\0", 4));
    struct stat st;
    ASSERT_EQ(stat((dir / "ftpuser.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FtpServerConfig head;
    ASSERT_EQ(load_ftp_server_head(&head), 1);
    EXPECT_EQ(head.user_count(), 2u);
    ASSERT_EQ(save_ftp_server_files(&server, {}), 1);
    EXPECT_FALSE(exists(dir / "ftpuser.tav")) << "no users: no file";
}

} // namespace
