// Bundles that make Debian's unzip ask or flood: an encrypted zip on a process with a terminal, zip
// bombs that state their size and ones that lie about it, and a bundle larger than the room left on a
// small tmpfs. Each ends at once, leaves the bundle as it came and nothing unpacked beside it.
#include "mailer/freq/archive.h"

#include "mailer/freq/freq_test_util.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

bool have(const char* tool) {
    std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
    if (system(probe.c_str()) == 0) return true;
    if (getenv("CI") && std::string(getenv("CI")) == "true") ADD_FAILURE() << tool << " is not installed";
    return false;
}

#define NEED(tool)                                                                                           \
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed"

int sh(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str());
}

void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Runs fn in a child process and gives its exit code; -1 when it did not end within the seconds
// (it is killed then).
template <class Fn> int in_child(int seconds, Fn fn) {
    pid_t child = fork();
    if (child == 0) _exit(fn());
    if (child < 0) return -1;
    int fd = int(syscall(SYS_pidfd_open, child, 0));
    pollfd p{fd, POLLIN, 0};
    bool ended = fd >= 0 && poll(&p, 1, seconds * 1000) == 1;
    if (fd >= 0) close(fd);
    if (!ended) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct HostileBundles : FreqHome {
    std::string src;
    void SetUp() override {
        FreqHome::SetUp();
        src = home / "src/";
        mkdir(src.c_str(), 0755);
        set_command(CMD_LIST_UNPACK, ARCHIVE_ZIP, "unzip -o -qq", 9);
        archive_set_unpack_limit(16 << 20);
        archive_set_time_limit(60);
    }
    void TearDown() override {
        archive_set_unpack_limit(uint64_t(1) << 30);
        archive_set_time_limit(300);
        FreqHome::TearDown();
    }
    // A zip of one packet of n zero bytes, made by zip in the source directory.
    std::string zeros_zip(const std::string& name, size_t n) {
        std::string member = src + "00000001.pkt";
        {
            std::ofstream f(member, std::ios::binary);
            std::vector<char> block(1 << 20, 0);
            for (size_t left = n; left;) {
                size_t k = std::min(left, block.size());
                f.write(block.data(), std::streamsize(k));
                left -= k;
            }
        }
        std::string zip = src + name;
        EXPECT_EQ(sh("cd '" + src + "' && zip -q '" + zip + "' 00000001.pkt"), 0);
        std::filesystem::remove(member);
        return zip;
    }
    std::string received(const std::string& zip, const std::string& dir) {
        std::string to = dir + "0000beef.mo0";
        std::filesystem::copy_file(zip, to, std::filesystem::copy_options::overwrite_existing);
        return to;
    }
    // Names in the directory besides the bundle.
    static std::vector<std::string> others(const std::string& dir, const std::string& bundle) {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().string() != bundle) names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(HostileBundles, StatedSizesAsTheArchiversWroteThem) {
    write_text(src + "0000abcd.pkt", std::string(3000, 'p'));
    write_text(src + "00001234.pkt", "second packet");
    const struct {
        const char* tool;
        const char* make;
        int type;
    } cases[] = {
        {.tool = "zip", .make = "zip -q x.zip 0000abcd.pkt 00001234.pkt", .type = ARCHIVE_ZIP},
        {.tool = "7z", .make = "7z a -tzip -bd -y x.zip 0000abcd.pkt 00001234.pkt", .type = ARCHIVE_ZIP},
        {.tool = "arj", .make = "arj a -y x.arj 0000abcd.pkt 00001234.pkt", .type = ARCHIVE_ARJ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make);
        if (!have(c.tool)) continue;
        std::string out = src + (c.type == ARCHIVE_ZIP ? "x.zip" : "x.arj");
        std::filesystem::remove(out);
        ASSERT_EQ(sh("cd '" + src + "' && " + c.make), 0);
        uint64_t total = 0, largest = 0;
        ASSERT_EQ(archive_declared_sizes(out.c_str(), c.type, &total, &largest), 1);
        EXPECT_EQ(total, 3013u);
        EXPECT_EQ(largest, 3000u);
        // Cut short: no sizes rather than wrong ones.
        std::filesystem::resize_file(out, std::filesystem::file_size(out) - 30);
        EXPECT_EQ(archive_declared_sizes(out.c_str(), c.type, &total, &largest), 0);
    }
}

// On a terminal unzip asks for the password and waits; with none it skips the member and fails.
TEST_F(HostileBundles, EncryptedZipDoesNotAskOnTheTerminal) {
    NEED("zip");
    NEED("unzip");
    write_text(src + "0000abcd.pkt", "packet");
    std::string zip = src + "enc.zip";
    ASSERT_EQ(sh("cd '" + src + "' && zip -q -P secret '" + zip + "' 0000abcd.pkt"), 0);
    std::string bundle = received(zip, inbound);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    int rc = in_child(30, [&] {
        setsid();
        if (open(slave.c_str(), O_RDWR) < 0) return 100; // now our controlling terminal
        return archive_unpack(bundle.c_str(), inbound.c_str(), ARCHIVE_ZIP, nullptr) == -1 ? 0 : 1;
    });
    close(master);
    EXPECT_EQ(rc, 0) << "-1: the archiver hung on the terminal";
    EXPECT_TRUE(exists(bundle));
    EXPECT_EQ(others(inbound, bundle), std::vector<std::string>{});
}

TEST_F(HostileBundles, ZipBombsStayWholeAndNothingIsLeftUnpacked) {
    NEED("zip");
    NEED("unzip");
    std::string bomb = zeros_zip("bomb.zip", 64 << 20);
    // The same bomb stating 1000 bytes in both headers: unzip writes on until the size limit.
    std::vector<uint8_t> b;
    {
        std::ifstream f(bomb, std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(b.size(), 46u);
    put_u32(b, 22, 1000);
    size_t central = std::string(b.begin(), b.end()).rfind("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    put_u32(b, central + 24, 1000);
    std::string liar = src + "liar.zip";
    std::ofstream(liar, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    // Eight members of 4 MiB, each below the size limit, all stating 1000 bytes: the total ends it.
    std::vector<std::string> members;
    for (int i = 0; i < 8; i++) {
        members.push_back("0000000" + std::to_string(i) + ".pkt");
        std::ofstream(src + members.back(), std::ios::binary) << std::string(4 << 20, '\0');
    }
    std::string many = src + "many.zip";
    std::string names;
    for (const std::string& m : members) names += " " + m;
    ASSERT_EQ(sh("cd '" + src + "' && zip -q '" + many + "'" + names), 0);
    {
        std::ifstream f(many, std::ios::binary);
        std::vector<uint8_t> z((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::string view(z.begin(), z.end());
        for (size_t at = view.find("PK\x01\x02"); at != std::string::npos; at = view.find("PK\x01\x02", at + 4))
            put_u32(z, at + 24, 1000);
        std::ofstream(many, std::ios::binary).write(reinterpret_cast<const char*>(z.data()), std::streamsize(z.size()));
    }
    const struct {
        const char* name;
        std::string zip;
        const char* logged;
    } cases[] = {
        {.name = "stated", .zip = bomb, .logged = "more than the 16777216 allowed"},
        {.name = "lying", .zip = liar, .logged = "wrote a file past the 16777216 bytes allowed"},
        // Stopped while it writes, or refused at its end when it was quicker than the look at the total.
        {.name = "many members lying", .zip = many, .logged = "more than the 16777216"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_close();
        std::filesystem::remove(home / "main.log");
        std::string bundle = received(c.zip, inbound);
        EXPECT_EQ(archive_unpack(bundle.c_str(), inbound.c_str(), ARCHIVE_ZIP, nullptr), -1);
        EXPECT_TRUE(exists(bundle));
        EXPECT_EQ(others(inbound, bundle), std::vector<std::string>{});
        EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
        std::filesystem::remove(bundle);
    }
}

// A bundle stating more than a 1 MiB tmpfs holds: kept, nothing partial, one line saying why. The
// tmpfs is mounted in a mount namespace of a child process (a user namespace too when not root).
TEST_F(HostileBundles, UnpackingIntoASmallTmpfsKeepsTheBundle) {
    NEED("zip");
    NEED("unzip");
    std::string zip = zeros_zip("big.zip", 4 << 20);
    std::string small = home / "small/";
    mkdir(small.c_str(), 0755);
    uid_t uid = getuid();
    gid_t gid = getgid();
    int rc = in_child(60, [&] {
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
            write_text("/proc/self/setgroups", "deny");
            write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 78;
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) return 79;
        g_config.set_inbound_dir(small.c_str());
        std::string bundle = received(zip, small);
        int r = archive_unpack(bundle.c_str(), small.c_str(), ARCHIVE_ZIP, nullptr);
        std::string log = log_text();
        // The refusal is the only line naming the bundle (a run of unzip would add its command line).
        size_t lines = 0;
        for (size_t at = log.find("0000beef.mo0"); at != std::string::npos; at = log.find("0000beef.mo0", at + 1))
            lines++;
        int bad = 0;
        if (r != -1) bad |= 1;
        if (!exists(bundle)) bad |= 2;
        if (!others(small, bundle).empty()) bad |= 4;
        if (lines != 1 || log.find("has room for") == std::string::npos) bad |= 8;
        return bad;
    });
    if (rc == 77 || rc == 78 || rc == 79) {
        if (getenv("CI") && std::string(getenv("CI")) == "true") ADD_FAILURE() << "no tmpfs mount: " << rc;
        GTEST_SKIP() << "cannot mount a tmpfs here (" << rc << ")";
    }
    EXPECT_EQ(rc, 0) << "bits: 1 not refused, 2 bundle gone, 4 something unpacked, 8 not one log line";
}

} // namespace
