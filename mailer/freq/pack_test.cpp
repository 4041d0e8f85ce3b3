// Packing: archive names from the template, the split by the size limit, and the pack run through a
// stand-in packer that records the list file it was given.
#include "mailer/freq/pack.h"

#include "core/config/nodes.h"
#include "core/os/util.h"
#include "mailer/freq/archive.h"
#include "mailer/freq/freq_test_util.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct NameCase {
    const char* name_template;
    uint16_t counter;
    const char* name;
    uint16_t next_counter;
    int moved;
};

// With three digits, 999 + 1 reaches 10^3, so the name gets 000 and the counter goes back to 0. In
// "X##Y#" only the first run is filled and the last "#" stays as it is. The counter is 16 bits
// wide, so 65535 + 1 is 0 even though five digits would have room for 65536. A template without
// "#" returns 0 and leaves the counter at 7.
TEST_F(FreqHome, ArchiveNamesFromTheTemplate) {
    const NameCase cases[] = {
        {.name_template = "AB###.ZIP", .counter = 999, .name = "AB000.ZIP", .next_counter = 0, .moved = 1},
        {.name_template = "AB###.ZIP", .counter = 41, .name = "AB042.ZIP", .next_counter = 42, .moved = 1},
        {.name_template = "#", .counter = 9, .name = "0", .next_counter = 0, .moved = 1},
        {.name_template = "X##Y#", .counter = 5, .name = "X06Y#", .next_counter = 6, .moved = 1},
        {.name_template = "MAIL.ZIP", .counter = 7, .name = "MAIL.ZIP", .next_counter = 7, .moved = 0},
        {.name_template = "#####", .counter = 65535, .name = "00000", .next_counter = 0, .moved = 1},
    };
    for (const NameCase& c : cases) {
        // A fresh record for each case keeps a moved counter from leaking into the next one.
        NodePackingRecord r;
        r.set_name_template(c.name_template);
        r.set_archive_counter(c.counter);
        std::string name;
        EXPECT_EQ(archive_name_from_template(&r, &name), c.moved) << c.name_template;
        EXPECT_EQ(name, work_dir + c.name) << c.name_template;
        EXPECT_EQ(r.archive_counter(), c.next_counter) << c.name_template;
    }
}

TEST(PackGroups, LimitSplitsArchives) {
    // Sizes are given in KB and multiplied by 1024, so the division by 1024 in pack_groups is
    // exact. The groups compared below hold indexes into this list, not sizes.
    auto kb = [](std::initializer_list<uint64_t> sizes) {
        std::vector<PackFile> files;
        for (uint64_t s : sizes)
            files.push_back({.path = "p", .send_name = "", .size = s * 1024});
        return files;
    };
    using G = std::vector<std::vector<size_t>>;
    // 60 + 60 = 120 passes the limit of 100, so file 1 starts the second archive; 60 + 30 = 90
    // still fits there.
    EXPECT_EQ(pack_groups(kb({60, 60, 30}), 100), (G{{0}, {1, 2}}));
    EXPECT_EQ(pack_groups(kb({60, 60, 30}), 0), (G{{0, 1, 2}}));
    // A file larger than the limit is still packed, alone: 200 goes first whatever its size, and 1
    // more KB would pass the limit again.
    EXPECT_EQ(pack_groups(kb({200, 1}), 100), (G{{0}, {1}}));
    EXPECT_EQ(pack_groups(kb({}), 100), G{});
    // Sums past 64 MB do not wrap: 70000 KB files with a limit of 100000 KB go one to an archive.
    EXPECT_EQ(pack_groups(kb({70000, 70000, 70000}), 100000), (G{{0}, {1}, {2}}));
}

// Three files of 60, 60 and 30 KB and a record whose pack command is a shell script. The script
// joins the listed files into the archive, so a test can read from the archive what was packed and
// in what order.
struct Pack : FreqHome {
    NodePackingRecord record;
    std::string lists = home / "lists";
    std::vector<PackFile> files;

    void SetUp() override {
        FreqHome::SetUp();
        // The stand-in keeps every list it is given and makes the archive.
        write_script(home / "packer", "list=\"${2#@}\"\ncat \"$list\" >> '" + lists + "'\necho -- >> '" +
                                          lists +
                                          "'\n"
                                          "while read f; do cat \"$f\"; done < \"$list\" > \"$1\"\n");
        // The script strips a leading "@" from its second argument to get the path of the list
        // file, which is why the entry is set up with that character.
        set_command(CMD_LIST_PACK, 0, (home / "packer").c_str(), '@');
        // The template "ar##" has no extension, so this name supplies it: the tests expect
        // ar01.zip.
        ArchiverEntry{g_config.lists[CMD_LIST_PACK].entry(0)}.set_name("zip");
        // The record counts pack commands from 1: here 1 is entry 0 of the list, and 0 is no
        // command.
        record.set_pack_command(1);
        record.set_name_template("ar##");
        mkdir((home / "src").c_str(), 0755);
        for (int i = 0; i < 3; i++) {
            std::string p = home / ("src/" + std::to_string(i) + ".pkt");
            // Each file is filled with its own letter (a, b, c), so the joined contents show both
            // membership and order.
            write_text(p, std::string(i == 2 ? 30 * 1024 : 60 * 1024, char('a' + i)));
            files.push_back({.path = p, .send_name = "", .size = i == 2 ? 30 * 1024u : 60 * 1024u});
        }
    }
};

// The limit of 100 KB puts file 0 in the first archive and files 1 and 2, 90 KB together, in the
// second. The script writes "--" after each list it was given, so the two marks in the expected
// text prove two separate runs.
TEST_F(Pack, HundredKilobytesGiveTwoArchives) {
    record.set_archive_limit_kb(100);
    std::vector<std::string> archives;
    ASSERT_EQ(pack_files("2:5020/99", &record, files, &archives), PACK_DONE);
    EXPECT_EQ(archives, (std::vector<std::string>{work_dir + "ar01.zip", work_dir + "ar02.zip"}));
    EXPECT_EQ(read_text(lists), files[0].path + "\n--\n" + files[1].path + "\n" + files[2].path + "\n--\n");
    EXPECT_EQ(read_text(archives[1]).size(), 90u * 1024);
    EXPECT_EQ(record.archive_counter(), 2u);
    // The lists went with the run.
    for (auto& e : std::filesystem::directory_iterator(temp_dir))
        ADD_FAILURE() << e.path();
}

// File 0 gets a plain send name, file 1 one with directories in it, of which only name.pkt may
// reach the list, and file 2 keeps its own path. The archive must still hold the contents of all
// three in their order.
TEST_F(Pack, SendNamesAreCopiesInAPrivateDirectory) {
    // A stale file of the send name in the work directory is neither used nor changed.
    write_text(work_dir + "0000abcd.pkt", "stale and much longer than the packet");
    files[0].send_name = "0000abcd.pkt";
    files[1].send_name = "../../evil/name.pkt";
    std::vector<std::string> archives;
    ASSERT_EQ(pack_files("2:5020/99", &record, files, &archives), PACK_DONE);
    std::string listed = read_text(lists);
    EXPECT_NE(listed.find("/0000abcd.pkt\n"), std::string::npos);
    EXPECT_NE(listed.find("/name.pkt\n"), std::string::npos);
    EXPECT_EQ(listed.find(".."), std::string::npos);
    EXPECT_EQ(read_text(archives[0]),
              std::string(60 * 1024, 'a') + std::string(60 * 1024, 'b') + std::string(30 * 1024, 'c'));
    EXPECT_EQ(read_text(work_dir + "0000abcd.pkt"), "stale and much longer than the packet");
    for (auto& e : std::filesystem::directory_iterator(work_dir))
        EXPECT_FALSE(e.is_directory()) << e.path(); // the copies are gone
}

// The record has no limit, so there is one archive. The counter passes the taken 1 and 2 and
// settles on 3. With "fixed.zip" there is no "#" to change, so moving on cannot find a free name
// and the packing fails, with the archive list emptied of the earlier result.
TEST_F(Pack, TakenNamesMoveTheCounterOn) {
    write_text(work_dir + "ar01.zip", "left by a crash");
    write_text(work_dir + "ar02.zip", "left by a crash");
    std::vector<std::string> archives;
    ASSERT_EQ(pack_files("2:5020/99", &record, files, &archives), PACK_DONE);
    EXPECT_EQ(archives, std::vector<std::string>{work_dir + "ar03.zip"});
    EXPECT_EQ(read_text(work_dir + "ar01.zip"), "left by a crash");
    record.set_name_template("fixed.zip");
    write_text(work_dir + "fixed.zip", "x");
    EXPECT_EQ(pack_files("2:5020/99", &record, files, &archives), PACK_FAILED);
    EXPECT_TRUE(archives.empty());
    EXPECT_NE(log_text().find("fixed.zip exists already"), std::string::npos);
}

TEST_F(Pack, FailureLeavesNoArchive) {
    // The second run of the packer fails: the first archive goes too.
    write_script(home / "packer", "[ -e '" + (home / "once") + "' ] && exit 2\ntouch '" + (home / "once") +
                                      "'\necho x > \"$1\"\n");
    // The limit gives two archives and so two runs of the script. The first run creates the marker
    // file "once" and succeeds; the second finds it and exits with 2.
    record.set_archive_limit_kb(100);
    std::vector<std::string> archives;
    EXPECT_EQ(pack_files("2:5020/99", &record, files, &archives), PACK_FAILED);
    EXPECT_TRUE(archives.empty());
    EXPECT_FALSE(exists(work_dir + "ar01.zip"));
    EXPECT_NE(log_text().find("pack command failed"), std::string::npos);
}

// Killed while the pack command runs: the half-made archive lies in the private directory, which the
// start-up removes, so a one-digit template still finds its names free.
TEST_F(Pack, KillWhilePackingLeavesNoArchiveBehind) {
    // The script kills its parent process, so the packing has to run in a forked child; run
    // directly, it would take the test down with it.
    write_script(home / "packer", "echo half > \"$1\"\nkill -9 $PPID\n");
    record.set_name_template("a#");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::string> archives;
        pack_files("2:5020/99", &record, files, &archives);
        // Reached only if the kill did not work. _exit skips the exit handlers inherited from the
        // test process, and the normal exit then fails the WIFSIGNALED check below.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    for (auto& e : std::filesystem::directory_iterator(work_dir))
        EXPECT_TRUE(e.is_directory()) << e.path() << " left in the work directory";
    archive_leftovers_remove();
    EXPECT_TRUE(std::filesystem::is_empty(work_dir));
    // The script must be replaced before packing in this process, since the old one would kill the
    // test itself.
    write_script(home / "packer", "echo whole > \"$1\"\n");
    std::vector<std::string> archives;
    ASSERT_EQ(pack_files("2:5020/99", &record, files, &archives), PACK_DONE);
    // The child moved the counter in its own copy of the record, so here it is still 0 and the
    // first name tried is a1.
    EXPECT_EQ(archives, std::vector<std::string>{work_dir + "a1.zip"});
}

TEST_F(Pack, NoPackCommand) {
    // 0 is the record's way of saying no command; 5 is a number for which this fixture has set no
    // entry. Both must give PACK_NO_COMMAND and not PACK_FAILED.
    record.set_pack_command(0);
    std::vector<std::string> archives;
    EXPECT_EQ(pack_files("2:5020/99", &record, files, &archives), PACK_NO_COMMAND);
    record.set_pack_command(5);
    EXPECT_EQ(pack_files("2:5020/99", &record, files, &archives), PACK_NO_COMMAND);
    EXPECT_NE(log_text().find("2:5020/99 has no pack command"), std::string::npos);
}

} // namespace

namespace {

// Shared by all tests of this fixture through the hook below, so SetUp empties it.
std::vector<std::string> queued_archives;
// Takes the place of queue_files: it notes the path and appends a file-to-send record to the
// entry's .tq, so chain() can show where the archive ended up.
int queue_archive_record(QueueEntry* e, const char* path) {
    queued_archives.push_back(path);
    std::vector<uint8_t> body = queue_body_file_to_send(QF_DELETE | QF_TEMPORARY, 0, 0, 0, 0, path, nullptr);
    return queue_tq_append(e, QREC_FILE_TO_SEND, body.data(), body.size());
}
// Only records flagged as packets have a send-time name; the empty string leaves the others under
// their own.
std::string packet_name(QueueEntry*, QueueRecord* r) {
    return (r->file_flags() & QF_PACKET) ? "0badf00d.pkt" : "";
}

// An entry of a node with a packing record, its .tq holding texts around three files.
struct PackEntry : Pack {
    QueueEntry entry;
    std::string tq;
    void SetUp() override {
        Pack::SetUp();
        queued_archives.clear();
        free_node_table();
        NodeRecord n;
        FtnAddress a[1] = {{0, 2, 5020, 99, 0}};
        node_set_identity(&n, a, 1, "Packed");
        n.set_has_packing(1);
        n.packing = record;
        n.packing.set_archive_limit_kb(100);
        n.pages[SUB_PACKING].flags = PAGE_LOADED;
        g_nodes.nodes.push_back(n);
        entry.id = 0x51;
        // Taken after the push_back, as adding another node could move the stored ones and leave
        // this pointer dangling.
        entry.node = &g_nodes.nodes[0];
        entry.append_lock = new std::recursive_mutex;
        tq = queue_file_name(entry.id, "tq");
        auto text = [&](const char* t) {
            std::vector<uint8_t> b = queue_body_text(t);
            queue_tq_append(&entry, QREC_TEXT, b.data(), b.size());
        };
        // One file for each treatment: deleted (and a packet), cut to nothing, and left alone. The
        // two texts around them show whether the archives land in the right place.
        uint32_t flags[3] = {QF_DELETE | QF_PACKET, QF_TRUNCATE, 0};
        text("before");
        for (int i = 0; i < 3; i++) {
            std::vector<uint8_t> b = queue_body_file_to_send(flags[i], 0, 0, 0, uint32_t(files[i].size),
                                                             files[i].path.c_str(), nullptr);
            queue_tq_append(&entry, QREC_FILE_TO_SEND, b.data(), b.size());
        }
        text("after");
        PackEntryHooks hooks{packet_name, queue_archive_record};
        pack_set_entry_hooks(&hooks);
    }
    void TearDown() override {
        // The hooks are global, so they go back to the file queue's own for later tests. The .tq
        // is closed while the entry's lock still exists.
        pack_set_entry_hooks(nullptr);
        queue_entry_close_tq(&entry);
        delete entry.append_lock;
        free_node_table();
        Pack::TearDown();
    }
    // The chain as "type:what" words.
    std::vector<std::string> chain() {
        std::vector<std::string> out;
        QueueRecord* c = queue_chain_load(tq.c_str());
        for (QueueRecord* r = c; r; r = r->next) {
            std::string what = r->type() == QREC_TEXT ? r->text : r->path ? path_base_name(r->path) : "";
            // Action records also show their action number, which tells a delete from a cut.
            if (r->type() == QREC_ACTION) what = std::to_string(r->action()) + " " + what;
            out.push_back(std::to_string(r->type()) + ":" + what);
        }
        queue_chain_free(c);
        return out;
    }
};

// The archives (type 7) stand between the two texts, where the files were. The release records
// (type 5) follow: action 4 for 0.pkt, which was to be deleted, and 8 for 1.pkt, which was to be
// cut. 2.pkt had neither flag and so leaves no record.
TEST_F(PackEntry, ArchivesTakeThePlaceOfTheFilesWhichKeepTheirTreatment) {
    ASSERT_EQ(queue_pack_entry(&entry), 1);
    EXPECT_EQ(queued_archives, (std::vector<std::string>{work_dir + "ar01.zip", work_dir + "ar02.zip"}));
    EXPECT_EQ(chain(), (std::vector<std::string>{"2:before", "7:ar01.zip", "7:ar02.zip", "5:4 0.pkt",
                                                 "5:8 1.pkt", "2:after"}));
    EXPECT_FALSE(exists(queue_dir + "51.ttq"));
    EXPECT_EQ(g_nodes.nodes[0].packing.archive_counter(), 2u);
    // The packet went in under its send-time name.
    EXPECT_NE(read_text(lists).find("/0badf00d.pkt\n"), std::string::npos);
}

// A failing packer gives 0, and the .tq must be the same byte for byte. Without a queue_archive
// hook there is nothing to pack with, which counts as 1 and changes nothing either.
TEST_F(PackEntry, FailureLeavesTheChainAsItWas) {
    std::string before = read_text(tq);
    write_script(home / "packer", "exit 1\n");
    EXPECT_EQ(queue_pack_entry(&entry), 0);
    EXPECT_EQ(read_text(tq), before);
    EXPECT_TRUE(queued_archives.empty());
    PackEntryHooks none{};
    pack_set_entry_hooks(&none); // no way to queue archives: nothing is packed
    EXPECT_EQ(queue_pack_entry(&entry), 1);
    EXPECT_EQ(read_text(tq), before);
}

} // namespace

namespace {

// With the file queue itself: files queued by queue_files for a node with a packing record, packed
// before sending; the entry then holds the archives (deleted after sending) and the release records.
TEST_F(PackEntry, WithTheFileQueueItself) {
    pack_set_entry_hooks(nullptr);
    // The .tq written by SetUp is closed and removed, so the chain holds only what queue_files
    // adds below.
    queue_entry_close_tq(&entry);
    std::filesystem::remove(tq);
    g_nodes.nodes[0].set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    QueueEntry* e = nullptr;
    // The first call finds the entry by the node's address; the later ones pass the entry it
    // returned, so all three files share one chain. Only file 0 is queued for deletion, hence the
    // single release record at the end.
    for (int i = 0; i < 3; i++) {
        const FtnAddress* a = &g_nodes.nodes[0].addresses[0];
        e = queue_files(e ? static_cast<const void*>(e) : a, files[i].path.c_str(), nullptr,
                        (e ? uint32_t(QC_ENTRY) : uint32_t(QC_ADDRESS)) |
                            (i == 0 ? uint32_t(QC_DELETE) : 0u));
        ASSERT_NE(e, nullptr);
    }
    ASSERT_EQ(queue_pack_entry(e), 1);
    std::vector<std::string> seen;
    QueueRecord* c = queue_chain_load(queue_file_name(e->id, "tq").c_str());
    for (QueueRecord* r = c; r; r = r->next)
        seen.push_back(std::to_string(r->type()) + ":" + (r->path ? path_base_name(r->path) : ""));
    queue_chain_free(c);
    EXPECT_EQ(seen, (std::vector<std::string>{"7:ar01.zip", "7:ar02.zip", "5:0.pkt"}));
    queue_flush();
}

} // namespace
