// The FTP server's user and directory-set records: sizes, byte places, and the files' round trip.
#include "core/config/ftpusers.h"
#include "core/config/config.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

// Checks record layouts, parsers, builders and the pair writer, mostly against bytes typed by
// hand, so that a reader and a writer sharing one mistake do not pass by agreeing with each other.
// The golden functions make whole images with the small put helpers; tests parse them, compare
// fields and build them back to equal bytes. Tests that touch the disk first point the home
// directory at a temporary one, and their later steps work on the files the earlier steps left.
// Damage is made by cutting an image short or passing too large a count.
TEST(FtpRecords, SizesAndGoldenBytes) {
    EXPECT_EQ(sizeof FtpUserRecord::bytes, 374u);
    EXPECT_EQ(sizeof FtpDirEntry::bytes, 251u);
    EXPECT_EQ(sizeof FtpDirSetRecord::bytes, 32u);

    FtpUserRecord u;
    u.set_name("Bob");
    u.set_user_class(FTP_CLASS_EMAIL);
    u.set_full_access(1);
    // Each byte of the wider numbers is different, so a swapped byte order or a field one place
    // off shows up.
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
    // Class 2 in bits 0-1 plus full_access in bit 7: 0x02 + 0x80.
    want[330] = 0x82;
    want[331] = 0x02, want[332] = 0x01;
    want[333] = 0x04, want[334] = 0x03;
    want[335] = 0x08, want[336] = 0x07, want[337] = 0x06, want[338] = 0x05;
    want[339] = 2;
    want[341] = 0x0B, want[342] = 0x0A;
    want[355] = 0x44, want[356] = 0x33, want[357] = 0x22, want[358] = 0x11;
    want[367] = 7;
    want[372] = 0xEF, want[373] = 0xBE;
    // Comparing all 374 bytes also catches a setter that writes outside its own field.
    EXPECT_EQ(std::vector<uint8_t>(u.bytes, u.bytes + 374), want);

    FtpDirEntry e;
    e.set_path("/pub/");
    e.set_rights(FTP_RIGHT_PATTERN | FTP_RIGHT_READ);
    EXPECT_EQ(e.bytes[250], 0x81);
    // Six bytes, so the zero that ends the path is checked too.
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
    // The next check copies 30 characters from the text, which must be at least that long.
    EXPECT_GE(strlen(ftp_class1_key_text), 30u);
    EXPECT_EQ(ftp_class1_key("bob"), "bob" + std::string(ftp_class1_key_text, 30));
    std::string long_name(39, 'n');
    // 39 characters of name leave 49 - 39 = 10 for the text.
    EXPECT_EQ(ftp_class1_key(long_name.c_str()), long_name + std::string(ftp_class1_key_text, 10));
}

TEST(FtpRecords, ServerFileRoundTripAndDamage) {
    FtpServerFile f;
    f.head.set_revision(77);
    f.head.set_port(2121);
    f.bind_line = "127.0.0.1";
    f.ip_lines = {"10.*", "192.168.?.*"};
    // Numbers that differ from the positions 0 and 1 show that the sets come back in order with
    // their own mounts.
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
    // The three strings with their end zeros take 10 + 5 + 12 bytes after the head. A set number
    // lies at 24 in its header, the second header is 32 bytes on, and the first mount follows both
    // at 64.
    EXPECT_EQ(image[headers + 24], 3);
    EXPECT_EQ(image[headers + 32 + 24], 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[headers + 64])), "/srv/3/");
    // The last byte is the zero that ends the final "/pub/", so that string now runs off the
    // image.
    image.pop_back();
    EXPECT_EQ(parse_ftp_server_file(image.data(), image.size(), &back), 0) << "a mount without its end";
}

TEST(FtpRecords, UsersFileIsSecretAndEntriesFollowAllRecords) {
    TempDir dir;
    config_set_home(dir.path.c_str());
    std::vector<FtpUserText> users(2);
    users[0].record.set_name("a");
    users[1].record.set_name("b");
    // Only the second user has entries: if they were written straight after their own record, this
    // file would look the same, so the first user's zero count is checked as well.
    users[1].entries.resize(2);
    users[1].entries[1].set_path("/x/");
    FtpServerFile server;
    ASSERT_EQ(save_ftp_server_files(&server, users), 1);
    std::string file = read_text(dir / "ftpuser.tav");
    // Two records and two entries: 748 + 502 = 1250 bytes.
    ASSERT_EQ(file.size(), 2 * 374 + 2 * 251u);
    EXPECT_EQ(uint8_t(file[339]), 0) << "entry count of the first";
    EXPECT_EQ(uint8_t(file[374 + 339]), 2);
    // The second entry starts at 748 + 251 = 999, and its path is compared with the ending zero.
    EXPECT_EQ(file.substr(2 * 374 + 251, 4), std::string("/x/\0", 4));
    struct stat st;
    ASSERT_EQ(stat((dir / "ftpuser.tav").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FtpServerConfig head;
    ASSERT_EQ(load_ftp_server_head(&head), 1);
    // The test never set this count; the save took it from the list.
    EXPECT_EQ(head.user_count(), 2u);
    ASSERT_EQ(save_ftp_server_files(&server, {}), 1);
    EXPECT_FALSE(exists(dir / "ftpuser.tav")) << "no users: no file";
}

} // namespace

namespace {

// Low byte first, written over bytes that must already exist: the vector is not grown.
void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
}
// Low half first, so 0x5F000000 becomes 00 00 00 5F.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    put16(f, at, uint16_t(v));
    put16(f, at + 2, uint16_t(v >> 16));
}
// Unlike the two above, this appends, and the + 1 takes the ending zero along.
void put_text(std::vector<uint8_t>& f, const char* t) {
    f.insert(f.end(), t, t + strlen(t) + 1);
}

// Typed from the layout: revision 0x5F000000, port 2121, two sets, three users, limits 20/10/5,
// failed log-ins 3, idle 10; a listen line, one access line; set "pub" (number 1, two mounts) and set
// "in" (number 7, one mount).
std::vector<uint8_t> golden_ftpserv() {
    std::vector<uint8_t> f(1034, 0);
    put32(f, 0, 0x5F000000);
    put16(f, 4, 2121);
    // The number of sets, then of users. The server parser does not compare the user count with
    // anything, so 3 needs no users file beside it.
    put16(f, 6, 2);
    put16(f, 8, 3);
    put16(f, 10, 20), put16(f, 12, 10), put16(f, 14, 5), put16(f, 16, 3), put16(f, 18, 10);
    // Read back below as links_ftn_nodes 1.
    f[524] = 0x80;
    // The number of access lines, which must match the single "10.*" appended after the listen
    // line.
    put16(f, 1031, 1);
    f[1033] = 0x05;
    put_text(f, "127.0.0.1");
    put_text(f, "10.*");
    std::vector<uint8_t> set(32, 0);
    put32(set, 0, 1000);
    memcpy(&set[4], "pub", 3);
    put16(set, 24, 1);
    put16(set, 26, 2);
    f.insert(f.end(), set.begin(), set.end());
    // Clears what the first set left, so the second has a changed time of 0.
    set.assign(32, 0);
    memcpy(&set[4], "in", 2);
    put16(set, 24, 7);
    put16(set, 26, 1);
    f.insert(f.end(), set.begin(), set.end());
    // Real and virtual paths in turn. The mount counts 2 and 1 alone give the first two pairs to
    // "pub" and the last to "in".
    for (const char* t : {"/srv/pub/", "/pub/", "/srv/files/", "/pub/files/", "/srv/in/", "/in/"}) put_text(f, t);
    return f;
}

// Two users: "anonymous" (class 3, no entries) and "carol" (class 0, two entries, counters set).
std::vector<uint8_t> golden_ftpuser() {
    std::vector<uint8_t> f(2 * 374, 0);
    memcpy(&f[0], "anonymous", 9);
    f[330] = 0x03;
    put16(f, 331, 1);
    put16(f, 333, 1);
    memcpy(&f[374], "carol", 5);
    // Bytes 0xA0 to 0xAF, so that a digest shifted by one place is noticed. The other 24 bytes of
    // the field stay zero.
    for (int i = 0; i < 16; i++) f[374 + 40 + i] = uint8_t(0xA0 + i);
    memcpy(&f[374 + 80], "/pub/", 5);
    put16(f, 374 + 331, 2);
    put16(f, 374 + 333, 7);
    put16(f, 374 + 339, 2);
    // files_up, files_down, kb_up and kb_down, all different so that no two can be mixed up
    // unseen.
    put32(f, 374 + 343, 4), put32(f, 374 + 347, 5), put32(f, 374 + 351, 600), put32(f, 374 + 355, 700);
    std::vector<uint8_t> e(251, 0);
    memcpy(&e[0], "/in/", 4);
    // Read, write, enter, list and delete: 1 + 2 + 4 + 8 + 16.
    e[250] = 0x1F;
    f.insert(f.end(), e.begin(), e.end());
    e.assign(251, 0);
    memcpy(&e[0], "/pub/*.txt", 10);
    // A pattern entry with the read right: 0x80 + 0x01.
    e[250] = 0x81;
    f.insert(f.end(), e.begin(), e.end());
    return f;
}

TEST(FtpFiles, GoldenServerFileFieldByField) {
    std::vector<uint8_t> image = golden_ftpserv();
    FtpServerFile s;
    ASSERT_EQ(parse_ftp_server_file(image.data(), image.size(), &s), 1);
    EXPECT_EQ(s.head.revision(), 0x5F000000u);
    EXPECT_EQ(s.head.port(), 2121u);
    EXPECT_EQ(s.head.user_count(), 3u);
    EXPECT_EQ(s.head.links_ftn_nodes(), 1u);
    EXPECT_EQ(s.head.server_flags(), 5u);
    EXPECT_EQ(s.bind_line, "127.0.0.1");
    ASSERT_EQ(s.ip_lines.size(), 1u);
    EXPECT_EQ(s.ip_lines[0], "10.*");
    ASSERT_EQ(s.sets.size(), 2u);
    EXPECT_STREQ(s.sets[0].head.name(), "pub");
    EXPECT_EQ(s.sets[0].head.set_number(), 1u);
    EXPECT_EQ(s.sets[0].head.changed(), 1000u);
    ASSERT_EQ(s.sets[0].mounts.size(), 2u);
    EXPECT_EQ(s.sets[0].mounts[1].real, "/srv/files/");
    EXPECT_EQ(s.sets[0].mounts[1].virt, "/pub/files/");
    EXPECT_STREQ(s.sets[1].head.name(), "in");
    EXPECT_EQ(s.sets[1].head.set_number(), 7u);
    ASSERT_EQ(s.sets[1].mounts.size(), 1u);
    EXPECT_EQ(s.sets[1].mounts[0].virt, "/in/");
    std::vector<uint8_t> back;
    ftp_server_image_build(s, &back);
    // Equal bytes also cover the head fields that are not checked one by one above.
    EXPECT_EQ(back, image);
}

TEST(FtpFiles, GoldenUsersFileAndCountsBoundByTheSize) {
    std::vector<uint8_t> image = golden_ftpuser();
    std::vector<FtpUserText> users;
    ASSERT_EQ(parse_ftp_users(image.data(), image.size(), 2, &users), 1);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_STREQ(users[0].record.name(), "anonymous");
    EXPECT_EQ(users[0].record.user_class(), FTP_CLASS_OPEN);
    EXPECT_TRUE(users[0].entries.empty());
    EXPECT_STREQ(users[1].record.name(), "carol");
    EXPECT_EQ(users[1].record.password()[15], 0xAFu);
    EXPECT_STREQ(users[1].record.home(), "/pub/");
    EXPECT_EQ(users[1].record.dir_set(), 7u);
    EXPECT_EQ(users[1].record.kb_down(), 700u);
    ASSERT_EQ(users[1].entries.size(), 2u);
    EXPECT_STREQ(users[1].entries[0].path(), "/in/");
    EXPECT_EQ(users[1].entries[0].rights(), 0x1Fu);
    EXPECT_STREQ(users[1].entries[1].path(), "/pub/*.txt");
    EXPECT_EQ(users[1].entries[1].rights(), 0x81u);
    std::vector<uint8_t> back;
    ftp_users_image_build(users, &back);
    EXPECT_EQ(back, image);

    // Counts past the file: as many records and entries as it holds, and 0 says so.
    EXPECT_EQ(parse_ftp_users(image.data(), image.size(), 60000, &users), 0);
    // 1250 / 374 gives 3 records, the third made of bytes that were carol's entries.
    EXPECT_EQ(users.size(), image.size() / 374) << "no more records than the bytes hold";
    // Leaves 1150 bytes, 402 of them after the two records: room for one whole entry of 251. The
    // record's own count must drop to 1 with it.
    std::vector<uint8_t> cut(image.begin(), image.end() - 100);
    EXPECT_EQ(parse_ftp_users(cut.data(), cut.size(), 2, &users), 0);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1].entries.size(), 1u);
    EXPECT_EQ(users[1].record.entry_count(), 1u);
}

TEST(FtpFiles, PairWrittenTogetherAndCountersCarriedOver) {
    TempDir home;
    config_set_home(home.path.c_str());
    std::vector<uint8_t> serv = golden_ftpserv(), user = golden_ftpuser();
    // The users image holds two records, not three. With 3, part of carol's entries would be taken
    // for a record, her two entries would no longer fit, and the load below would give -1.
    put16(serv, 8, 2);
    write_text(home / "ftpserv.tav", std::string(serv.begin(), serv.end()));
    write_text(home / "ftpuser.tav", std::string(user.begin(), user.end()));
    FtpServerFile s;
    ASSERT_EQ(load_ftp_server_file(&s), 1);
    std::vector<FtpUserText> users;
    FtpUsersIdentity loaded;
    ASSERT_EQ(load_ftp_users_file(s.head.user_count(), &users, &loaded), 1);
    ASSERT_TRUE(loaded.present);
    EXPECT_EQ(ftp_users_identity(), loaded);

    // tavw writes carol's counters in place meanwhile.
    std::vector<uint8_t> changed = user;
    // kb_down goes from 700 to 999. The size stays the same, so it cannot be what gives the change
    // away.
    put32(changed, 374 + 355, 999);
    write_text(home / "ftpuser.tav", std::string(changed.begin(), changed.end()));
    EXPECT_FALSE(ftp_users_identity() == loaded);
    // An edit outside the four counters, which has to survive while the counter from disk replaces
    // the one in the list.
    users[1].record.set_days_left(30);
    ASSERT_EQ(save_ftp_server_pair(&s, &users, loaded, true), 1);
    std::vector<uint8_t> now_image;
    std::string now = read_text(home / "ftpuser.tav");
    now_image.assign(now.begin(), now.end());
    std::vector<FtpUserText> back;
    ASSERT_EQ(parse_ftp_users(now_image.data(), now_image.size(), 2, &back), 1);
    EXPECT_EQ(back[1].record.kb_down(), 999u) << "tavw's counter carried over";
    EXPECT_EQ(back[1].record.days_left(), 30u) << "the edit kept";
    struct stat st;
    ASSERT_EQ(stat((home / "ftpuser.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Overwriting on purpose takes the editor's counters.
    loaded = ftp_users_identity();
    write_text(home / "ftpuser.tav", std::string(changed.begin(), changed.end()));
    // Differs from the 999 on disk, so the value read back tells which side won.
    users[1].record.set_kb_down(1);
    ASSERT_EQ(save_ftp_server_pair(&s, &users, loaded, false), 1);
    now = read_text(home / "ftpuser.tav");
    now_image.assign(now.begin(), now.end());
    ASSERT_EQ(parse_ftp_users(now_image.data(), now_image.size(), 2, &back), 1);
    EXPECT_EQ(back[1].record.kb_down(), 1u);

    // A pair that cannot be written keeps both old files.
    std::string serv_before = read_text(home / "ftpserv.tav"), user_before = read_text(home / "ftpuser.tav");
    // A directory under the temporary file's name makes writing the users fail after the server's
    // temporary file has been written.
    ASSERT_EQ(mkdir((home / "ftpuser.tmp").c_str(), 0755), 0);
    // A directory that is not empty cannot be cleared away by a plain rmdir.
    write_text(home / "ftpuser.tmp/x", "x");
    // Changes the server image, so a rename done too early would show in the comparison below.
    s.head.set_port(99);
    EXPECT_EQ(save_ftp_server_pair(&s, &users, loaded, false), 0);
    EXPECT_EQ(read_text(home / "ftpserv.tav"), serv_before) << "not renamed before the other was written";
    EXPECT_EQ(read_text(home / "ftpuser.tav"), user_before);
    // The half that did succeed is removed again.
    EXPECT_FALSE(exists(home / "ftpserv.tmp"));

    // No users: ftpuser.tav goes.
    users.clear();
    ASSERT_EQ(save_ftp_server_pair(&s, &users, loaded, false), 1);
    EXPECT_FALSE(exists(home / "ftpuser.tav"));
    ASSERT_EQ(load_ftp_server_file(&s), 1);
    // The count follows the empty list, so the head does not announce users whose file is gone.
    EXPECT_EQ(s.head.user_count(), 0u);
}

} // namespace
