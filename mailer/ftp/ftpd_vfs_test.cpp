// The mapping of client paths, the traversal corpus, rights and merged listings.
#include "mailer/ftp/ftpd_users.h"
#include "mailer/ftp/ftpd_vfs.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

// Real directories under one temporary directory: c/ d/ e/ s/ for the mounts, and a canary file
// beside them that no client path may reach.
struct VfsTree : ::testing::Test {
    TempDir dir;
    void SetUp() override {
        // create_directory makes one level at a time, so each parent must stand before its
        // children in the list: c, then c/a, then c/a/b.
        for (const char* d : {"c", "c/a", "c/a/b", "d", "e", "s"})
            std::filesystem::create_directory(dir / d);
        write_text(dir / "secret", "canary");
        write_text(dir / "c/x", "x");
        write_text(dir / "d/a.zip", "zip");
        write_text(dir / "d/.profile", "p");
        // The name both exists in d and in e, so a test that mounts the two on one virtual
        // directory can tell from the real path which mount answered. only-e can be found only by
        // going on to the second one.
        write_text(dir / "d/both", "from d");
        write_text(dir / "e/both", "from e");
        write_text(dir / "e/only-e", "e");
        write_text(dir / "s/f", "f");
        // Comes after the files are written; the symbolic link test calls it again once its links
        // exist.
        path_cache_clear();
    }
    // Mounts as "virtual=real" with real relative to the tree ("" for the tree itself).
    FtpDirSet set(std::initializer_list<std::pair<const char*, const char*>> mounts) {
        FtpDirSet s;
        // Mounts keep the order they are given in, and that order decides which mapping is the
        // first. The real part is appended as it stands, so a directory needs its ending "/"
        // ("d/") and a single file has none ("c/x").
        for (auto& [v, r] : mounts)
            s.mounts.push_back(FtpMount{dir.path + "/" + r, v});
        return s;
    }
    std::string real(const char* rel) { return dir.path + "/" + rel; }
};

// One request and the mapping expected for it. An empty real is not the same as a null one: it
// expects a result whose real path is empty, as for a virtual directory that is only a parent of
// mount points.
struct MapCase {
    const char* name;
    const char* request;
    const char* current = nullptr; // virtual path of the current directory
    const char* real = nullptr;    // relative to the tree; null: no result
    const char* virt = nullptr;
};

// Maps the current directory first, when the case has one, and then the request from there. A
// failed ASSERT leaves only this function, so the caller's loop still goes on to the next case.
void check(VfsTree& t, const FtpDirSet& set, const MapCase& c) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FtpPathBuffer> current;
    if (c.current) {
        current.reset(ftpd_resolve_path(c.current, nullptr, set));
        ASSERT_TRUE(current);
    }
    std::unique_ptr<FtpPathBuffer> got(ftpd_resolve_path(c.request, current.get(), set));
    if (!c.real) {
        EXPECT_FALSE(got) << (got ? got->real : "");
        return;
    }
    ASSERT_TRUE(got);
    // An empty expected path is compared as it is; passing it through real() would turn it into
    // the path of the tree.
    EXPECT_EQ(std::string(got->real), c.real[0] ? t.real(c.real) : "");
    EXPECT_STREQ(got->virt, c.virt);
}

TEST_F(VfsTree, MappingOfTheTopAndAMountBelowIt) {
    // c has no pub of its own, so every result below /pub must come from the second mount, and
    // climbing from /pub/ to "/" changes over to the first. In "/a/b/..." the three dots go up two
    // levels, from /a/b to "/", which is c/.
    FtpDirSet set = this->set({{"/", "c/"}, {"/pub/", "d/"}});
    const MapCase cases[] = {
        {.name = "file in the mount", .request = "/pub/a.zip", .real = "d/a.zip", .virt = "/pub/a.zip"},
        {.name = "mount point", .request = "/pub", .real = "d/", .virt = "/pub/"},
        {.name = "under the top", .request = "/x", .real = "c/x", .virt = "/x"},
        {.name = "top", .request = "/", .real = "c/", .virt = "/"},
        {.name = "three dots climb two", .request = "/a/b/...", .real = "c/", .virt = "/"},
        {.name = "above the top", .request = "/..", .real = nullptr},
        {.name = "dot name is ordinary",
         .request = "/pub/.profile",
         .real = "d/.profile",
         .virt = "/pub/.profile"},
        {.name = "relative", .request = "a.zip", .current = "/pub", .real = "d/a.zip", .virt = "/pub/a.zip"},
        {.name = "parent of current", .request = "..", .current = "/pub/", .real = "c/", .virt = "/"},
        {.name = "backslashes", .request = "\\pub\\a.zip", .real = "d/a.zip", .virt = "/pub/a.zip"},
        {.name = "missing", .request = "/pub/none", .real = nullptr},
        {.name = "doubled slashes", .request = "//pub//a.zip", .real = "d/a.zip", .virt = "/pub/a.zip"},
    };
    for (const MapCase& c : cases)
        check(*this, set, c);
}

TEST_F(VfsTree, MountNamesMatchWhole) {
    // This file gives the "/pubx" case its force. If "/pub" were matched as a plain prefix, the
    // "x" left over would be joined to "d/" and find this file, so the request would wrongly give
    // a result.
    write_text(dir / "d/x", "x");
    FtpDirSet set = this->set({{"/pub", "d/"}});
    const MapCase cases[] = {
        {.name = "inside", .request = "/pub/x", .real = "d/x", .virt = "/pub/x"},
        {.name = "a longer name is another name", .request = "/pubx", .real = nullptr},
        {.name = "case matters", .request = "/PUB/x", .real = nullptr},
    };
    for (const MapCase& c : cases)
        check(*this, set, c);
}

TEST_F(VfsTree, TwoMountsOnOneVirtualDirectory) {
    FtpDirSet set = this->set({{"/pub/", "d/"}, {"/pub/", "e/"}});
    const MapCase cases[] = {
        {.name = "only in the second", .request = "/pub/only-e", .real = "e/only-e", .virt = "/pub/only-e"},
        {.name = "in both: the first", .request = "/pub/both", .real = "d/both", .virt = "/pub/both"},
    };
    for (const MapCase& c : cases)
        check(*this, set, c);
    // ftpd_resolve_path gave d/both for this path. Mappings count from 0, so index 1 asks for the
    // next mount that can show the same name.
    std::unique_ptr<FtpPathBuffer> second(ftpd_map_path("/pub/both", nullptr, set, 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(std::string(second->real), real("e/both"));
}

TEST_F(VfsTree, ParentsOfMountPointsAreVirtual) {
    // Only /pub/sub/ is mounted, so "/" and "/pub" have no directory behind them and map with an
    // empty real path. "/pu" is a prefix of the mount's text but not a whole name in it, and gives
    // nothing.
    FtpDirSet set = this->set({{"/pub/sub/", "s/"}});
    const MapCase cases[] = {
        {.name = "top", .request = "/", .real = "", .virt = "/"},
        {.name = "pub", .request = "/pub", .real = "", .virt = "/pub/"},
        {.name = "in the mount", .request = "/pub/sub/f", .real = "s/f", .virt = "/pub/sub/f"},
        {.name = "beside the mount", .request = "/pub/other", .real = nullptr},
        {.name = "a name that only begins like pub", .request = "/pu", .real = nullptr},
    };
    for (const MapCase& c : cases)
        check(*this, set, c);
}

// Every one of these tries to leave a mount (or to have a real path expanded); none gives a result.
TEST_F(VfsTree, TraversalCorpusGivesNoResult) {
    // The corpus names these variables between "<" and ">". If a client's path were expanded,
    // "/pub/<CORVANE_UP>/secret" would become "/pub/../secret", and d/../secret is the canary
    // beside the mounts.
    setenv("CORVANE_EMPTY", "", 1);
    setenv("CORVANE_UP", "..", 1);
    unsetenv("X");
    // With this one mount the canary has no virtual path at all. Plain "/pub/.." is not in the
    // corpus, because it names the virtual top, which is a parent of the mount point and does map.
    FtpDirSet set = this->set({{"/pub/", "d/"}});
    const char* corpus[] = {
        "/pub/.<./secret",
        "/pub/..<X>/secret",
        "/pub/..<X>/..<X>/..<X>/secret",
        "/pub/..<CORVANE_EMPTY>/secret",
        "/pub/<CORVANE_UP>/secret",
        "/pub/<HOME>",
        "..<X>",
        "/..",
        "/pub/../..",
        "...",
        "/pub/...",
        "/pub/....",
        "/pub/..\\..\\secret",
        "/pub/%2e%2e/secret",
        "/pub/.. /secret",
        "/pub/secret",
        "/secret",
    };
    // Filled by hand in the form a mapped directory has, both halves ending with "/", so that each
    // request is also tried from inside the mount.
    FtpPathBuffer current{};
    snprintf(current.real, sizeof current.real, "%s/d/", dir.path.c_str());
    snprintf(current.virt, sizeof current.virt, "/pub/");
    for (const char* request : corpus) {
        SCOPED_TRACE(request);
        std::unique_ptr<FtpPathBuffer> got(ftpd_resolve_path(request, nullptr, set));
        // The message is evaluated only when the expectation fails, and then got is not null, so
        // reading got->real is allowed here.
        EXPECT_FALSE(got) << got->real;
        std::unique_ptr<FtpPathBuffer> relative(ftpd_resolve_path(request, &current, set));
        EXPECT_FALSE(relative) << relative->real;
        FtpDirSearch search;
        // A request that maps to nothing may still be split into a directory and a name to search
        // for, so the listing is tried as well. It may give entries, but not the canary.
        for (int r = ftpd_vdir_first(request, &current, set, &search); r == 0; r = ftpd_vdir_next(&search)) {
            EXPECT_STRNE(search.name, "secret");
        }
        ftpd_vdir_close(&search);
    }
}

// Declared ahead because the link test uses it. The default for dirs stands here only, since C++
// does not let the definition repeat it.
std::vector<std::string> listing(const char* request, const FtpDirSet& set, std::vector<bool>* dirs = nullptr);

// Symbolic links inside a mount: one that stays inside it works like its target; one that leads out
// (to a file, a directory or a directory beside the mount) gives nothing to read, list, enter or write.
TEST_F(VfsTree, SymbolicLinksMustNotLeadOutOfTheMount) {
    std::filesystem::create_symlink(dir / "secret", dir / "d/out-file");
    std::filesystem::create_symlink(dir.path, dir / "d/out-dir");
    // e is a mount too, but under another virtual path. Reached through d it still counts as
    // outside, because a link is held to the mount it lies in.
    std::filesystem::create_symlink(dir / "e", dir / "d/beside");
    // A relative target is read from the directory that holds the link, so this one means d/a.zip.
    std::filesystem::create_symlink("a.zip", dir / "d/in-file");
    std::filesystem::create_directory(dir / "d/sub");
    // Seen from d/sub the target "../sub" is d/sub itself. The link thus points to its own parent,
    // which is why a listing of in-dir shows in-dir again.
    std::filesystem::create_symlink("../sub", dir / "d/sub/in-dir");
    std::filesystem::create_symlink(dir / "nothing", dir / "d/dangling");
    path_cache_clear();
    FtpDirSet set = this->set({{"/pub/", "d/"}, {"/other/", "e/"}});
    // A link that is accepted keeps its own name in the result: /pub/in-file maps to d/in-file,
    // not to the d/a.zip it points to.
    const MapCase cases[] = {
        {.name = "link to a file outside", .request = "/pub/out-file", .real = nullptr},
        {.name = "link to a directory outside", .request = "/pub/out-dir/", .real = nullptr},
        {.name = "through it", .request = "/pub/out-dir/secret", .real = nullptr},
        {.name = "into another mount's directory", .request = "/pub/beside/only-e", .real = nullptr},
        {.name = "link to nothing", .request = "/pub/dangling", .real = nullptr},
        {.name = "link inside the mount", .request = "/pub/in-file", .real = "d/in-file", .virt = "/pub/in-file"},
        {.name = "directory link inside", .request = "/pub/sub/in-dir", .real = "d/sub/in-dir/",
         .virt = "/pub/sub/in-dir/"},
        {.name = "another mount as itself", .request = "/other/only-e", .real = "e/only-e", .virt = "/other/only-e"},
    };
    for (const MapCase& c : cases)
        check(*this, set, c);
    // A directory change from inside the mount and a listing of the link give nothing either.
    std::unique_ptr<FtpPathBuffer> current(ftpd_resolve_path("/pub/", nullptr, set));
    // Must be fatal, as current is dereferenced in the write cases below.
    ASSERT_TRUE(current);
    // The temporary unique_ptr deletes the mapping if one is returned after all.
    EXPECT_FALSE(std::unique_ptr<FtpPathBuffer>(ftpd_resolve_path("out-dir", current.get(), set)));
    // The request is refused as a whole, so not even "." is listed.
    EXPECT_TRUE(listing("/pub/out-dir/*", set).empty());
    EXPECT_EQ(listing("/pub/sub/in-dir/*", set), (std::vector<std::string>{".", "..", "in-dir"}));

    struct WriteCase {
        const char* name;
        bool inside;
    };
    // The names are taken relative to the mapped /pub/. new-name and dangling both lack a file
    // behind them, but dangling exists as a link: creating a file through it would make "nothing"
    // beside the mounts, outside d.
    const WriteCase writes[] = {
        {.name = "new-name", .inside = true},     {.name = "a.zip", .inside = true},
        {.name = "in-file", .inside = true},      {.name = "out-file", .inside = false},
        {.name = "dangling", .inside = false},    {.name = "beside", .inside = false},
    };
    for (const WriteCase& w : writes) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(ftpd_write_target_inside(*current, w.name, set), w.inside);
    }
}

// Names "." and ".." left after the request is split at its last "/" are no names to list.
TEST_F(VfsTree, DotNamesAfterTheSplitListNothing) {
    FtpDirSet set = this->set({{"/", "c/"}, {"/pub/", "d/"}});
    for (const char* request : {"/pub/.", "/pub/..", ".", "..", "/.."}) {
        SCOPED_TRACE(request);
        FtpDirSearch search;
        EXPECT_EQ(ftpd_vdir_first(request, nullptr, set, &search), 1);
        ftpd_vdir_close(&search);
    }
}

// Returns the names in the order the search gives them, or nothing when the first call fails.
// Flags are appended to dirs in step with the names, so a caller that uses the vector twice must
// clear it in between.
std::vector<std::string> listing(const char* request, const FtpDirSet& set, std::vector<bool>* dirs) {
    std::vector<std::string> names;
    FtpDirSearch search;
    for (int r = ftpd_vdir_first(request, nullptr, set, &search); r == 0; r = ftpd_vdir_next(&search)) {
        names.push_back(search.name);
        if (dirs) dirs->push_back(search.is_directory);
    }
    ftpd_vdir_close(&search);
    return names;
}

TEST_F(VfsTree, MergedListingShowsEachNameOnceFromTheFirstDirectory) {
    FtpDirSet set = this->set({{"/pub/", "d/"}, {"/pub/", "e/"}});
    std::vector<std::string> names = listing("/pub/*", set);
    std::vector<std::string> sorted = names;
    // The order within a real directory is up to the file system, so those names are sorted before
    // comparing. The first two stay in place, which still proves that "." and ".." come first.
    std::sort(sorted.begin() + 2, sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{".", "..", ".profile", "a.zip", "both", "only-e"}));
    // The pattern also applies to "." and "..", so neither appears, and the second both, from e,
    // is dropped as a repeat.
    EXPECT_EQ(listing("/pub/b*", set), std::vector<std::string>{"both"});
}

TEST_F(VfsTree, VirtualParentsListTheirMountPoints) {
    FtpDirSet set = this->set({{"/pub/sub/", "s/"}, {"/pub/one", "c/x"}});
    std::vector<bool> dirs;
    // Both mounts lie below /pub, but the name is offered once. The top has no parent, so ".." is
    // missing here and present in the listing of /pub.
    EXPECT_EQ(listing("/*", set, &dirs), (std::vector<std::string>{".", "pub"}));
    EXPECT_EQ(dirs, (std::vector<bool>{true, true}));
    dirs.clear();
    // No real directory stands behind /pub, so the names come from the mount table alone, in its
    // order.
    EXPECT_EQ(listing("/pub/*", set, &dirs), (std::vector<std::string>{".", "..", "sub", "one"}));
    EXPECT_EQ(dirs, (std::vector<bool>{true, true, true, false})) << "a mounted file is no directory";
    EXPECT_EQ(listing("/pub/sub/*", set), (std::vector<std::string>{".", "..", "f"}));
    FtpDirSearch search;
    EXPECT_EQ(ftpd_vdir_first("/pub/one/*", nullptr, set, &search), 1)
        << "a file is not listed as a directory";
    ftpd_vdir_close(&search);
}

struct RightsCase {
    const char* name;
    const char* path;
    uint8_t wanted;
    uint8_t expect;
};

// Adds the entries to those the user already holds, in the order given.
void user_with(FtpUser& u, std::initializer_list<std::pair<const char*, uint8_t>> entries) {
    for (auto& [p, r] : entries) {
        FtpDirEntry e;
        e.set_path(p);
        e.set_rights(r);
        u.entries.push_back(e);
    }
}

TEST(FtpRights, LongestEntryDecides) {
    FtpUser u;
    // Both entries are prefixes of "/pub/incoming/", and the one of 14 characters beats "/". Its
    // rights are not merged with the shorter entry's, so LIST is refused there although "/" grants
    // it. "/PUB/INCOMING/" matches only "/", which has no WRITE.
    user_with(u, {{"/", FTP_RIGHT_LIST}, {"/pub/incoming/", FTP_RIGHT_WRITE}});
    const RightsCase cases[] = {
        {.name = "below the upload entry",
         .path = "/pub/incoming/x/",
         .wanted = FTP_RIGHT_WRITE,
         .expect = FTP_RIGHT_WRITE},
        {.name = "above it", .path = "/pub/", .wanted = FTP_RIGHT_WRITE, .expect = 0},
        {.name = "only the wanted bits",
         .path = "/pub/incoming/",
         .wanted = FTP_RIGHT_READ | FTP_RIGHT_WRITE | FTP_RIGHT_LIST,
         .expect = FTP_RIGHT_WRITE},
        {.name = "the entry replaces the shorter one",
         .path = "/pub/incoming/",
         .wanted = FTP_RIGHT_LIST,
         .expect = 0},
        {.name = "listing the top", .path = "/", .wanted = FTP_RIGHT_LIST, .expect = FTP_RIGHT_LIST},
        {.name = "another case is another directory",
         .path = "/PUB/INCOMING/",
         .wanted = FTP_RIGHT_WRITE,
         .expect = 0},
    };
    for (const RightsCase& c : cases)
        EXPECT_EQ(ftpd_user_rights(&u, c.path, c.wanted), c.expect) << c.name;
}

TEST(FtpRights, RemovingNeedsAnEntryAboveTheDirectory) {
    FtpUser u;
    user_with(u, {{"/pub/incoming/", FTP_RIGHT_RMDIR | FTP_RIGHT_WRITE}});
    EXPECT_EQ(ftpd_user_rights(&u, "/pub/incoming/old/", FTP_RIGHT_RMDIR), FTP_RIGHT_RMDIR);
    // For RMDIR the entry must lie above the path, so the directory the entry itself names cannot
    // be removed. The next line shows that the same entry still matches its own path for other
    // rights.
    EXPECT_EQ(ftpd_user_rights(&u, "/pub/incoming/", FTP_RIGHT_RMDIR), 0);
    EXPECT_EQ(ftpd_user_rights(&u, "/pub/incoming/", FTP_RIGHT_WRITE), FTP_RIGHT_WRITE);
}

TEST(FtpRights, PatternEntries) {
    FtpUser u;
    // The pattern mark shares the byte with the rights. "/pub/a.zip" does not match the pattern
    // and falls back to "/", which grants LIST only, so READ gives 0.
    user_with(u, {{"/", FTP_RIGHT_LIST}, {"/pub/*.txt", FTP_RIGHT_PATTERN | FTP_RIGHT_READ}});
    EXPECT_EQ(ftpd_user_rights(&u, "/pub/a.txt", FTP_RIGHT_READ), FTP_RIGHT_READ);
    EXPECT_EQ(ftpd_user_rights(&u, "/pub/a.zip", FTP_RIGHT_READ), 0);
    EXPECT_EQ(ftpd_user_rights(&u, "/pub/a/b.txt", FTP_RIGHT_READ), FTP_RIGHT_READ)
        << "\"*\" spans directories";
}

TEST(FtpRights, FullAccessHasEveryRightAndNoUserNone) {
    FtpUser u;
    // u has no directory entries, so the rights can come only from this flag. The user none below
    // has neither entries nor the flag and gets 0.
    u.record.set_full_access(1);
    EXPECT_EQ(ftpd_user_rights(&u, "/etc/", 0xFF), 0xFF);
    EXPECT_EQ(ftpd_user_rights(nullptr, "/", FTP_RIGHT_LIST), 0);
    FtpUser none;
    EXPECT_EQ(ftpd_user_rights(&none, "/", FTP_RIGHT_LIST), 0);
}

} // namespace
