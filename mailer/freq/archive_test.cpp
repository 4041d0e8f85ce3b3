// Archives without outside archivers: recognition over checked-in signature fixtures, the header walk,
// the command words of every style, and unpacking through stand-in archivers that record their
// arguments or misbehave.
#include "mailer/freq/archive.h"

#include "core/file/file.h"
#include "mailer/freq/freq_test_util.h"

#include <algorithm>
#include <vector>

namespace {

// Checks type detection, the header walk and argument building with plain calls, then unpacking
// and packing inside a temporary home. The ArchiveUnpack tests share one pattern: a small shell
// script plays the archiver, set_command enters it in the command table with a style, and
// archive_unpack is judged by its return value, the files left in the inbound, the log and the
// calls that record_dispatch notes. The noted calls, the dispatch hook and the unpack limit
// outlive a single test, so SetUp puts them back first. The style matters to each script, because
// it decides whether the destination arrives as an argument or as the current directory.
const std::string fixtures = CORVANE_SOURCE_DIR "/mailer/freq/testdata/";

TEST(ArchiveRecord, UnpackCommandIs81Bytes) {
    EXPECT_EQ(UnpackCommand::size, 81u);
    // The style byte sits right behind the 80 text bytes, so 80 + 1 gives the 81 bytes of an
    // entry; moving either field would misread existing tables.
    EXPECT_EQ(UnpackCommand::style_at, 80u);
    uint8_t bytes[81] = {};
    UnpackCommand e{bytes};
    e.set_command("unzip -o");
    e.set_style(9);
    // Reading the bytes as a C string works because the array starts zeroed, so a NUL follows the
    // nine characters of the command.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes)), "unzip -o");
    EXPECT_EQ(bytes[80], 9);
}

struct DetectCase {
    const char* name;
    std::string bytes;
    const char* extension;
    int type;
};

// The first case has Zip bytes with the extension "arj" and must give Zip: the bytes win over the
// extension. "rpt" gives ARCHIVE_UNKNOWN, so a receipt is known by its opening text and not by its
// extension.
TEST(ArchiveDetect, SignaturesThenExtension) {
    const DetectCase cases[] = {
        {.name = "zip by bytes, any name",
         .bytes = "PK\x03\x04rest",
         .extension = "arj",
         .type = ARCHIVE_ZIP},
        {.name = "arj",
         .bytes = std::string("\x60\xEA\x29\x00", 4),
         .extension = nullptr,
         .type = ARCHIVE_ARJ},
        {.name = "lharc at 2", .bytes = "xx-lh5-", .extension = nullptr, .type = ARCHIVE_LHARC},
        {.name = "gzip 8b", .bytes = "\x1F\x8B\x08", .extension = nullptr, .type = ARCHIVE_GZIP},
        {.name = "gzip 9e", .bytes = "\x1F\x9E", .extension = nullptr, .type = ARCHIVE_GZIP},
        {.name = "gzip 1e", .bytes = "\x1F\x1E", .extension = nullptr, .type = ARCHIVE_GZIP},
        {.name = "compress", .bytes = "\x1F\x9D\x90", .extension = nullptr, .type = ARCHIVE_COMPRESS},
        {.name = "receipt", .bytes = "Qorv receipt 1", .extension = "zip", .type = ARCHIVE_RECEIPT},
        {.name = "no signature, extension ARJ", .bytes = "hello", .extension = "ARJ", .type = ARCHIVE_ARJ},
        {.name = "no signature, extension rpt",
         .bytes = "hello",
         .extension = "rpt",
         .type = ARCHIVE_UNKNOWN},
        {.name = "nothing", .bytes = "hello", .extension = "txt", .type = ARCHIVE_UNKNOWN},
        {.name = "empty file", .bytes = "", .extension = nullptr, .type = ARCHIVE_UNKNOWN},
    };
    TempDir dir;
    for (const DetectCase& c : cases) {
        // The same path is rewritten for each case, so the file name itself carries no hint and
        // the type can come from just the bytes and the extension argument.
        write_text(dir / "f", c.bytes);
        BufferedFile* f = file_open((dir / "f").c_str(), "rb");
        ASSERT_TRUE(f);
        EXPECT_EQ(archive_detect_type(f, c.extension), c.type) << c.name;
        EXPECT_EQ(file_tell(f), 0) << c.name;
        file_close(f);
    }
}

TEST(ArchiveDetect, PositionIsTheStart) {
    TempDir dir;
    write_text(dir / "f", "junkPK\x03\x04");
    BufferedFile* f = file_open((dir / "f").c_str(), "rb");
    // Skips the four bytes of "junk", so detection has to read from offset 4. It must also return
    // there and not to 0, which the cases starting at offset 0 could not tell apart.
    file_seek(f, 4, 0);
    EXPECT_EQ(archive_detect_type(f, nullptr), ARCHIVE_ZIP);
    EXPECT_EQ(file_tell(f), 4);
    file_close(f);
}

TEST(ArchiveDetect, CheckedInFixtures) {
    const struct {
        const char* file;
        int type;
    } cases[] = {{"sig.uc2", ARCHIVE_UC2}, {"sig.zoo", ARCHIVE_ZOO},   {"sig.sqz", ARCHIVE_SQZ},
                 {"one.arc", ARCHIVE_ARC}, {"one.lzh", ARCHIVE_LHARC}, {"one.rar", ARCHIVE_RAR}};
    // Goes through archive_detect_path, which opens the file itself and takes the extension from
    // the name, so these cases cover the path variant as well.
    for (auto& c : cases)
        EXPECT_EQ(archive_detect_path((fixtures + c.file).c_str()), c.type) << c.file;
}

TEST(ArchiveWalk, FixtureMembers) {
    const struct {
        const char* file;
        int type;
        const char* member;
    } cases[] = {{"one.arc", ARCHIVE_ARC, "HELLO.PKT"},
                 {"one.lzh", ARCHIVE_LHARC, "MAIL.PKT"},
                 {"one.rar", ARCHIVE_RAR, "NOTE.PKT"}};
    for (auto& c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(archive_list_members((fixtures + c.file).c_str(), c.type, &names), 1) << c.file;
        // Comparing the whole vector also proves that the walk stopped at the end marker or the
        // end of the file and added no second name.
        EXPECT_EQ(names, std::vector<std::string>{c.member}) << c.file;
    }
}

TEST(ArchiveWalk, TruncatedAndHostileHeadersStopTheWalk) {
    TempDir dir;
    // A zip local header whose name length runs past the end of the file.
    std::string zip("PK\x03\x04", 4);
    // The signature takes 4 bytes and these zeros 22, which puts the next two bytes at offset 26,
    // where a Zip local header keeps the name length. FF FF makes that 65535 while five bytes
    // follow the header, so the walk must give up without a name.
    zip += std::string(22, '\0');
    zip += std::string("\xFF\xFF\x00\x00", 4);
    zip += "short";
    write_text(dir / "a.zip", zip);
    std::vector<std::string> names;
    EXPECT_EQ(archive_list_members((dir / "a.zip").c_str(), ARCHIVE_ZIP, &names), 0);
    // Types without a row list nothing.
    EXPECT_EQ(archive_list_members((fixtures + "sig.zoo").c_str(), ARCHIVE_ZOO, &names), 0);
    // A file that cannot be opened counts as zero members, the same answer as for an archive type
    // without a header walk.
    EXPECT_EQ(archive_list_members((dir / "missing").c_str(), ARCHIVE_ZIP, &names), 0);
}

// An empty words list means that nothing is to run, and the test turns it into an expected return
// value of 0.
struct WordsCase {
    int style;
    int type;
    std::vector<std::string> words;
    int in_destination = 0;
};

TEST(ArchiveWords, EveryStyle) {
    const WordsCase cases[] = {
        {.style = 1, .type = 1, .words = {"un", "-x", "/a.zip", "*.*"}, .in_destination = 1},
        {.style = 2, .type = 1, .words = {"un", "-x", "/a.zip", "/d/", "*.*"}},
        {.style = 3, .type = 1, .words = {"un", "-x", "/a.zip", "*.*", "/d/"}},
        {.style = 4, .type = 1, .words = {"un", "-x", "/a.zip", "*.*", "#/d/"}},
        {.style = 5, .type = 1, .words = {"un", "-x", "/a.zip", "*.*", "-d/d/"}},
        {.style = 6, .type = 1, .words = {"un", "-x", "/a.zip", "/d/", "*"}},
        {.style = 7, .type = 1, .words = {"un", "-x", "/a.zip", "*", "/d/"}},
        {.style = 8, .type = 1, .words = {"un", "-x", "/a.zip", "*", "#/d/"}},
        {.style = 9, .type = 1, .words = {"un", "-x", "/a.zip", "*", "-d/d/"}},
        {.style = 0, .type = ARCHIVE_ZIP, .words = {"un", "-x", "/a.zip", "*.*", "/d/"}},
        {.style = 0, .type = ARCHIVE_ARJ, .words = {"un", "-x", "/a.zip", "/d/", "*.*"}},
        {.style = 0, .type = ARCHIVE_ARC, .words = {"un", "-x", "/a.zip", "*.*"}, .in_destination = 1},
        {.style = 0, .type = ARCHIVE_GZIP, .words = {}},
        {.style = 0, .type = ARCHIVE_COMPRESS, .words = {}},
        {.style = 255, .type = 1, .words = {}},
        {.style = 10, .type = 1, .words = {}},
    };
    for (const WordsCase& c : cases) {
        std::vector<std::string> words;
        int in_dir = -1;
        // The two blanks in "un  -x" must not yield an empty word between the command and its
        // option. The -1 put into in_dir beforehand shows whether the function set it.
        int ok = archive_unpack_words("un  -x", c.style, c.type, "/a.zip", "/d/", &words, &in_dir);
        EXPECT_EQ(ok, c.words.empty() ? 0 : 1) << c.style << "/" << c.type;
        if (ok) {
            EXPECT_EQ(words, c.words) << c.style << "/" << c.type;
        }
        // Checked for refused styles too, so in_destination has to be written as 0 even when the
        // function returns 0.
        EXPECT_EQ(in_dir, c.in_destination) << c.style << "/" << c.type;
    }
}

// Holds one "name=path" text for each call of the hook, in call order. It is a global because the
// hook is a plain function pointer and cannot carry a test object.
std::vector<std::string> dispatched;
void record_dispatch(const char* path, const char* name, NodeRecord*) {
    dispatched.push_back(std::string(name) + "=" + path);
}

// Expects the inbound, home and command table that FreqHome prepares, so the base SetUp runs first
// and the base TearDown last.
struct ArchiveUnpack : FreqHome {
    void SetUp() override {
        FreqHome::SetUp();
        dispatched.clear();
        archive_set_dispatch(record_dispatch);
        // Sets the limit to 1 GiB (1073741824 bytes) again for each test, because
        // TooMuchOutputIsRefusedWhole lowers it to 1000 and later tests would otherwise inherit
        // that.
        archive_set_unpack_limit(uint64_t(1) << 30);
    }
    void TearDown() override {
        archive_set_dispatch(nullptr);
        FreqHome::TearDown();
    }
    std::vector<std::string> inbound_names() {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(inbound))
            names.push_back(e.path().filename().string());
        // directory_iterator promises no order, so the names are sorted before they are compared
        // with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ArchiveUnpack, NoCommandLogsAndKeepsTheArchive) {
    write_text(inbound + "a.zip", "PK\x03\x04");
    // No set_command call precedes this, so the Zip type has no archiver; the result is -1 and the
    // archive stays where it was.
    EXPECT_EQ(archive_unpack((inbound + "a.zip").c_str(), inbound.c_str(), ARCHIVE_ZIP, nullptr), -1);
    EXPECT_TRUE(exists(inbound + "a.zip"));
    EXPECT_NE(log_text().find("for Zip archives"), std::string::npos);
}

TEST_F(ArchiveUnpack, GzipByDefaultRunsNothing) {
    write_script(home / "never", "touch '" + (home / "ran") + "'\n");
    // A command is configured on purpose: with style 0 the refusal has to come from the default of
    // the Gzip type and not from a missing command. The script would leave the file "ran" behind
    // if it were started.
    set_command(CMD_LIST_UNPACK, ARCHIVE_GZIP, (home / "never").c_str(), 0);
    write_text(inbound + "a.gz", "\x1F\x8B");
    EXPECT_EQ(archive_unpack((inbound + "a.gz").c_str(), inbound.c_str(), ARCHIVE_GZIP, nullptr), -1);
    EXPECT_FALSE(exists(home / "ran"));
    EXPECT_TRUE(exists(inbound + "a.gz"));
    EXPECT_NE(log_text().find("Gzip archives are not unpacked"), std::string::npos);
}

TEST_F(ArchiveUnpack, FailingArchiverKeepsTheArchive) {
    write_script(home / "fail", "exit 3\n");
    set_command(CMD_LIST_UNPACK, ARCHIVE_ZIP, (home / "fail").c_str(), 3);
    write_text(inbound + "a.zip", "PK");
    EXPECT_EQ(archive_unpack((inbound + "a.zip").c_str(), inbound.c_str(), ARCHIVE_ZIP, nullptr), -1);
    EXPECT_TRUE(exists(inbound + "a.zip"));
    EXPECT_EQ(inbound_names(), std::vector<std::string>{"a.zip"}); // no private directory left
    // The exit code of the script has to reach the log, since the return value of -1 is the same
    // for the other reasons to keep an archive.
    EXPECT_NE(log_text().find("result 3"), std::string::npos);
}

TEST_F(ArchiveUnpack, MissingProgramIsLogged) {
    set_command(CMD_LIST_UNPACK, ARCHIVE_ZIP, "/nonexistent/unzipper -x", 3);
    write_text(inbound + "a.zip", "PK");
    EXPECT_EQ(archive_unpack((inbound + "a.zip").c_str(), inbound.c_str(), ARCHIVE_ZIP, nullptr), -1);
    EXPECT_TRUE(exists(inbound + "a.zip"));
    EXPECT_NE(log_text().find("/nonexistent/unzipper"), std::string::npos);
}

TEST_F(ArchiveUnpack, SuccessWithNothingOutKeepsANonEmptyArchive) {
    write_script(home / "quiet", "exit 0\n");
    set_command(CMD_LIST_UNPACK, ARCHIVE_ARC, (home / "quiet").c_str(), 3);
    std::string arc = inbound + "a.arc";
    std::filesystem::copy_file(fixtures + "one.arc", arc);
    // The script ends with 0 but writes nothing. The headers of one.arc still name HELLO.PKT, so
    // the archive is not an empty one and must be kept.
    EXPECT_EQ(archive_unpack(arc.c_str(), inbound.c_str(), ARCHIVE_ARC, nullptr), -1);
    EXPECT_TRUE(exists(arc));
}

// The stand-in writes what it was given, one argument a line, and makes the files it is told to.
TEST_F(ArchiveUnpack, HostileArchiveNamesStayOneArgument) {
    std::string record = home / "args";
    // The first loop records one argument a line. The second does nothing but leave d at the last
    // argument, which is the destination under style 3, and its trailing slash lets "$d"m.pkt name
    // a file inside it.
    write_script(home / "rec", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                                   "'\n"
                                   "for d in \"$@\"; do :; done\n"
                                   "echo data > \"$d\"m.pkt\n");
    set_command(CMD_LIST_UNPACK, ARCHIVE_ZIP, (home / "rec").c_str(), 3);
    const char* hostile[] = {
        "a;touch PWNED;.zip", "$(touch PWNED).zip", "`touch PWNED`.zip", "-rf.zip", "a b  c.zip", "*.zip",
        "a|touch PWNED.zip",  "a'b\"c.zip",         "a\nb.zip"};
    for (const char* name : hostile) {
        std::string arc = inbound + name;
        write_text(arc, "PK\x03\x04");
        // ASSERT ends the test at the first name that fails, as the record read below would then
        // stem from an earlier round.
        ASSERT_EQ(archive_unpack(arc.c_str(), inbound.c_str(), ARCHIVE_ZIP, nullptr), 1) << name;
        std::string args = read_text(record);
        // The archive is the first argument after the command's own words, whole and absolute.
        EXPECT_EQ(args.substr(0, arc.size() + 1), arc + "\n") << name;
        EXPECT_FALSE(exists(inbound + name)) << name;
        // Clears the member before the next round; otherwise the next m.pkt would be moved in
        // under another free name and this one would stay behind.
        std::filesystem::remove(inbound + "m.pkt");
    }
    // Looks in two places, the test home and the current directory of the test process, for the
    // file that a shell would have made by running the touch inside a name.
    EXPECT_FALSE(exists(home / "PWNED"));
    EXPECT_FALSE(exists("PWNED"));
}

TEST_F(ArchiveUnpack, OnlyPlainFilesReachTheInbound) {
    std::string victim = home / "victim.req";
    write_text(victim, "untouched");
    // Style 1: the stand-in runs in its private directory and makes a mess there.
    write_script(home / "evil", "ln -s '" + victim +
                                    "' link.req\n"
                                    "mkdir sub && echo x > sub/inner.pkt\n"
                                    "echo x > '..\\..\\up.req'\n"
                                    "echo x > .hidden\n"
                                    "echo good > good.pkt\n"
                                    "echo two > hard.pkt && ln hard.pkt hard2.pkt\n"
                                    "mkfifo fifo.pkt\n");
    set_command(CMD_LIST_UNPACK, ARCHIVE_ZIP, (home / "evil").c_str(), 1);
    std::string arc = inbound + "mail.zip";
    write_text(arc, "PK\x03\x04");
    // Of what the script makes, good.pkt alone counts. The symbolic link, the directory, the name
    // with backslashes, the dot file, the pair of hard links and the fifo are left out, so the
    // result is 1.
    EXPECT_EQ(archive_unpack(arc.c_str(), inbound.c_str(), ARCHIVE_ZIP, nullptr), 1);
    EXPECT_EQ(inbound_names(), std::vector<std::string>{"good.pkt"});
    EXPECT_EQ(dispatched, std::vector<std::string>{"good.pkt=" + inbound + "good.pkt"});
    EXPECT_EQ(read_text(victim), "untouched");
    EXPECT_FALSE(exists(home / "up.req"));
    EXPECT_FALSE(exists(arc)); // a member came out: the archive is done
}

TEST_F(ArchiveUnpack, TakenNamesGetFreeOnesKeepingTheExtension) {
    write_text(inbound + "mail.pkt", "old");
    write_script(home / "one", "echo new > mail.pkt\n");
    set_command(CMD_LIST_UNPACK, ARCHIVE_ZIP, (home / "one").c_str(), 1);
    write_text(inbound + "b.zip", "PK");
    EXPECT_EQ(archive_unpack((inbound + "b.zip").c_str(), inbound.c_str(), ARCHIVE_ZIP, nullptr), 1);
    EXPECT_EQ(read_text(inbound + "mail.pkt"), "old");
    EXPECT_EQ(read_text(inbound + "mail-1.pkt"), "new\n");
    // The dispatcher still gets the name from the archive, mail.pkt, while the path shows the free
    // name mail-1.pkt that the member was given.
    EXPECT_EQ(dispatched, std::vector<std::string>{"mail.pkt=" + inbound + "mail-1.pkt"});
}

TEST_F(ArchiveUnpack, TooMuchOutputIsRefusedWhole) {
    archive_set_unpack_limit(1000);
    // The script writes 2000 bytes against a limit of 1000 and exits normally, so it is the amount
    // written that must lead to the refusal.
    write_script(home / "bomb", "head -c 2000 /dev/zero > big.pkt\n");
    set_command(CMD_LIST_UNPACK, ARCHIVE_ZIP, (home / "bomb").c_str(), 1);
    write_text(inbound + "b.zip", "PK");
    EXPECT_EQ(archive_unpack((inbound + "b.zip").c_str(), inbound.c_str(), ARCHIVE_ZIP, nullptr), -1);
    EXPECT_EQ(inbound_names(), std::vector<std::string>{"b.zip"});
    EXPECT_TRUE(dispatched.empty());
}

TEST_F(ArchiveUnpack, LeftoversOfACrashGo) {
    std::filesystem::create_directories(inbound + ".unpack-abc123/sub");
    write_text(inbound + ".unpack-abc123/sub/x.pkt", "x");
    std::filesystem::create_directories(work_dir + ".pack-xyz");
    // Carries the prefix of a private directory but is a plain file, so the clean-up has to look
    // at the kind of entry as well as at its name.
    write_text(inbound + ".unpack-file", "not a directory: stays");
    write_text(inbound + "mail.pkt", "stays");
    std::string victim = home / "victim";
    write_text(victim, "stays");
    // A link with the packing prefix that points to the test home. Following it while deleting
    // would take victim along, so the check below shows that the target was left alone.
    symlink(home.path.c_str(), (work_dir + ".pack-link").c_str());
    write_text(queue_dir + "51.ttq", "old chain");
    archive_leftovers_remove();
    EXPECT_FALSE(exists(queue_dir + "51.ttq"));
    EXPECT_EQ(inbound_names(), (std::vector<std::string>{".unpack-file", "mail.pkt"}));
    EXPECT_FALSE(exists(work_dir + ".pack-xyz"));
    EXPECT_TRUE(exists(victim));
}

TEST_F(ArchiveUnpack, PackCommandGetsTheMarkGluedToTheList) {
    std::string record = home / "args";
    write_script(home / "packer",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\nexit 4\n");
    // In the pack table the last argument is the list-file mark and not a style: '@' is glued to
    // the list path, and a blank stands for no mark, which leaves the path alone.
    set_command(CMD_LIST_PACK, 0, ((home / "packer") + " a -y").c_str(), '@');
    set_command(CMD_LIST_PACK, 1, (home / "packer").c_str(), ' ');
    // The exit code 4 comes back unchanged, so the caller can tell a failing packer from the -1 of
    // a command that does not exist, as for number 2 below.
    EXPECT_EQ(archive_pack(0, "/w/x y.zip", "/t/1.tvt"), 4);
    EXPECT_EQ(read_text(record), "a\n-y\n/w/x y.zip\n@/t/1.tvt\n");
    EXPECT_EQ(archive_pack(1, "/w/a.zip", "/t/2.tvt"), 4);
    EXPECT_EQ(read_text(record), "/w/a.zip\n/t/2.tvt\n");
    EXPECT_EQ(archive_pack(2, "/w/a.zip", "/t/2.tvt"), -1);
}

} // namespace
