// UUCP jobs against Taylor UUCP: uustat reads our command file with both of its files, uuxqt runs our
// execute and data files through a recording rmail, and our scanner finds the execute file that uux
// writes for a local rmail job while it passes over hostile ones. Taylor keeps one directory per
// system with C./, D./ and X./ below it, so the test places our files there by name. The programs run
// with a throwaway configuration (-I); they are setuid uucp, so the tree belongs to uucp and the test
// needs the superuser.
#include "mail/transport/delivery.h"
#include "mail/transport/mailfile_test_util.h"

#include "core/lang/lang.h"
#include "core/os/casepath.h"
#include "mail/smtp/account_fields.h"
#include "mail/uucp/uucp.h"
#include "tests/interop/peer_util.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives a path and what lies below it to one owner, the directory before its contents. A chown
// that fails ends that branch without a report, while the entries beside it are still handled.
void chown_tree(const std::string& path, uid_t uid, gid_t gid) {
    if (chown(path.c_str(), uid, gid) != 0) return;
    if (std::filesystem::is_directory(path))
        for (const auto& e : std::filesystem::directory_iterator(path))
            chown_tree(e.path().string(), uid, gid);
}

// popen delivers standard output only, so callers add 2>&1 to see errors too. The exit status is
// dropped and a command that can't be started gives an empty string, so tests judge by the text.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        out.append(b, n);
    pclose(p);
    return out;
}

// SetUp builds a private Taylor tree. A test writes a job with OurJob, copies its files in with
// place, hands the tree over with own, and then runs a Taylor program and compares its output. The
// scanner test goes the other way: uux writes the job and our code reads it.
class TaylorUucp : public ::testing::Test {
  protected:
    TempDir dir;
    std::string config, spool;
    uid_t uid = 0;
    gid_t gid = 0;

    static void SetUpTestSuite() {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
    }
    // The uucp account is part of the check because SetUp reads its ids right afterwards.
    bool taylor_installed() {
        return access("/usr/bin/uux", X_OK) == 0 && access("/usr/bin/uustat", X_OK) == 0 &&
               access("/usr/sbin/uuxqt", X_OK) == 0 && getpwnam("uucp");
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "Taylor UUCP's programs are setuid uucp: the test tree must be uucp's";
        REQUIRE_AVAILABLE(taylor_installed(), "Taylor UUCP (uucp)");
        // getpwnam returns a pointer to storage that a later call may overwrite, so the two ids
        // are copied out at once.
        passwd* pw = getpwnam("uucp");
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        // The Taylor programs work as the uucp user, who must be able to pass through the
        // directory to reach anything below it.
        chmod(dir.path.c_str(), 0755);
        spool = dir / "spool";
        for (const char* d : {"spool", "pub", "log", "bin"})
            mkdir((dir / d).c_str(), 0755);
        config = dir / "config";
        // Every path points into the test's own tree, so the machine's real spool and logs stay
        // out of it. The / operator binds tighter than +, so each path is joined before it is
        // added to the text.
        write_text(config, "nodename localsys\nspool " + spool + "\npubdir " + dir / "pub" + "\nlogfile " +
                               dir / "log/Log" + "\nstatfile " + dir / "log/Stats" + "\ndebugfile " +
                               dir / "log/Debug" + "\nsysfile " + dir / "sys" + "\nportfile " + dir / "port" +
                               "\ndialfile " + dir / "dial" + "\n");
        // The command path names only our bin directory, so the rmail that uuxqt finds is the
        // recording script and not the system's.
        write_text(dir / "sys", "system peerhost\ntime any\ncommands rmail rnews\ncommand-path " + dir / "bin" + "\n");
        // The configuration names both files, so they exist; they are empty because no test here
        // places a call.
        write_text(dir / "port", "");
        write_text(dir / "dial", "");
        // The rmail that uuxqt runs: its arguments and its input, recorded.
        write_text(dir / "bin/rmail", "#!/bin/sh\n{ echo \"ARGS:$*\"; /bin/cat; } > " + dir / "pub/rmail.out" + "\n");
        // Without the execute bits uuxqt could not run the script.
        chmod((dir / "bin/rmail").c_str(), 0755);
    }
    // Call this after the last file is placed and before a Taylor program runs, since files made
    // later belong to root again.
    void own() { chown_tree(dir.path, uid, gid); }
    // Our file into Taylor's layout: spool/system/kind./name.
    void place(const std::string& from, const std::string& system, const std::string& name) {
        // The first two characters name the subdirectory: "X.abc" for peerhost goes to
        // spool/peerhost/X./X.abc.
        std::string kind = name.substr(0, 2);
        std::string to = spool + "/" + system + "/" + kind;
        std::filesystem::create_directories(to);
        // A copy leaves the original in the job's directory, where the tests still read its size
        // and text after Taylor has worked on the placed one.
        std::filesystem::copy_file(from, to + "/" + name);
    }
};

// One mail through a UUCP channel into a flat spool of ours; the names of its three files.
struct OurJob {
    MailFileFixture f{MAILFILE_PLAIN, CODEC_BASE64, 123};
    MailChannel channel;
    // The list ends with a null pointer. It is a member because the sender is given a pointer into
    // it, which must hold as long as the job does.
    std::vector<const char*> further = {"cc@other.example", nullptr};
    UucpJobNames names;
    std::string directory;
    bool write(const std::string& dir, const char* system, const std::vector<std::string>& lines) {
        directory = dir + "/";
        std::filesystem::create_directories(directory);
        f.sender.further = further.data();
        f.account.set_transport_type(1);
        MailAccountTransport t = mail_account_transport(&f.account);
        t.set_directory(directory.c_str());
        t.set_uucp_system(system);
        t.set_uucp_grade('M');
        t.set_uucp_scheme(1);
        // The header file is needed only while the delivery is opened. It is closed and removed
        // before the result is looked at, so neither outcome leaves it among the job's files.
        write_text(directory + "h.txt", "Subject: x\n\n");
        BufferedFile* h = file_open((directory + "h.txt").c_str(), "rbCs");
        int rc = mail_open_delivery(&f.sender, &f.file, 123, h, &channel);
        file_close(h);
        unlink((directory + "h.txt").c_str());
        if (rc != 0) return false;
        char buffer[MAILFILE_PART_BUFFER];
        // used carries the fill of the buffer from one call to the next, so each call must be
        // given what the last one returned.
        long used = 0;
        for (const std::string& l : lines)
            used = mailfile_put_line(&channel, buffer, l.c_str(), used, 1);
        // A null line ends the text, and anything but 0 coming back counts as a failure. Only then
        // may the part be finished.
        if (mailfile_put_line(&channel, buffer, nullptr, used, 1) != 0) return false;
        if (mailfile_finish_part(&f.sender, &channel) != 0) return false;
        // System, grade and scheme repeat the values set on the transport above. With others, the
        // names worked out here would not be those of the files just written.
        UucpSpool s;
        s.job_system = system;
        s.grade = 'M';
        s.scheme = 1;
        return uucp_names_for(&s, f.entry.id, &names) == 1;
    }
    // Leaves no clock source behind for the next test.
    ~OurJob() { clock_set_source(nullptr); }
};

TEST_F(TaylorUucp, UustatListsOurJobWithBothFiles) {
    OurJob job;
    ASSERT_TRUE(job.write(dir / "ours", "peerhost", {"First line", ".dot", "last"}));
    for (const std::string& name : {job.names.command, job.names.data, job.names.execute})
        place(job.directory + name, "peerhost", name);
    own();
    std::string listing = output_of("/usr/bin/uustat -I " + config + " -a 2>&1");
    // uustat reports one total for the job, so the expected number is the sum of both files: 100
    // and 60 bytes would read as 160.
    uint64_t data = std::filesystem::file_size(job.directory + job.names.data);
    uint64_t execute = std::filesystem::file_size(job.directory + job.names.execute);
    // Taylor's job id is the system, a dot, and the command file's name without its "C.": "C.abc"
    // is listed as peerhost.abc.
    EXPECT_NE(std::string::npos, listing.find("peerhost." + job.names.command.substr(2))) << listing;
    EXPECT_NE(std::string::npos, listing.find("Executing rmail files@remote.example cc@other.example (sending " +
                                              std::to_string(data + execute) + " bytes)"))
        << listing;
}

TEST_F(TaylorUucp, UuxqtRunsOurExecuteFileThroughRmail) {
    OurJob job;
    ASSERT_TRUE(job.write(dir / "ours", "peerhost", {"First line", ".dot", "", "\xE4 8-bit"}));
    // Only the data and execute files are placed. They stand for a job received from peerhost, and
    // the command file matters only to the sending side.
    place(job.directory + job.names.data, "peerhost", job.names.data);
    place(job.directory + job.names.execute, "peerhost", job.names.execute);
    own();
    std::string out = output_of("/usr/sbin/uuxqt -I " + config + " -s peerhost 2>&1");
    std::string recorded = read_text(dir / "pub/rmail.out");
    // The script records its arguments on one line and then its input, so the whole record must
    // equal that line and the data file. On failure, uuxqt's output and Taylor's log are printed.
    EXPECT_EQ("ARGS:files@remote.example cc@other.example\n" + read_text(job.directory + job.names.data), recorded)
        << out << read_text(dir / "log/Log");
    // The dot stays single, the empty line remains and the 8-bit byte is unchanged: the doubling
    // of dots belongs to SMTP, not to this path.
    EXPECT_NE(std::string::npos, recorded.find("First line\n.dot\n\n\xE4 8-bit\n"));
}

TEST_F(TaylorUucp, ScannerFindsTheLocalJobOfUuxAndPassesOverHostileFiles) {
    // The tree must be uucp's before uux runs, since uux writes its job into the spool as that
    // user.
    own();
    // The command names no system, so the job is local and gets an execute file under localsys.
    // With -r, uux only queues it and starts no transfer.
    ASSERT_EQ(0, std::system(("echo 'local body' | /usr/bin/uux -I " + config + " -r - rmail user@example.com").c_str()));
    std::string xdir = spool + "/localsys/X./";
    std::vector<std::string> taylor;
    for (const auto& e : std::filesystem::directory_iterator(xdir))
        taylor.push_back(e.path().filename().string());
    // There must be just one file, so that taylor[0] is surely the name the scan has to return.
    ASSERT_EQ(1u, taylor.size());
    // Four execute files that the scan must pass over: a data path that climbs out of the spool, a
    // user line from othersys while the scan asks for localsys, a comment line of 402 bytes, and
    // an input name with ".." inside it.
    write_text(xdir + "X.localsyX9001", "U root localsys\nF ../../../etc/passwd\nC rmail a@b.example\n");
    write_text(xdir + "X.localsyX9002", "U root othersys\nF D.0001\nC rmail a@b.example\n");
    write_text(xdir + "X.localsyX9003", "U root localsys\n# " + std::string(400, 'x') + "\nF D.0001\nC rmail a@b\n");
    write_text(xdir + "X.localsyX9004", "U root localsys\nI D.0001/../../x\nC rmail a@b.example\n");
    // uux and the test have just added files, so cached lookups are dropped before the scan.
    path_cache_clear();
    UucpSpool s;
    s.directory = xdir;
    s.peer_system = "localsys";
    s.scheme = 1;
    UucpScan scan;
    std::vector<std::pair<std::string, std::string>> found;
    std::string data, execute;
    // scan keeps the position between calls, and data and execute are filled anew for each job
    // found. The pair is stored the other way round, with the execute name first.
    while (uucp_scan_execute_files(&s, &data, &execute, &scan, 1))
        found.push_back({execute, data});
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(taylor[0], found[0].first);
    // The scan returns the data file's bare name; reading it under D./ shows that it belongs to
    // the job uux wrote.
    EXPECT_EQ("local body\n", read_text(spool + "/localsys/D./" + found[0].second)) << found[0].second;
}

} // namespace
