// binkd calls us with a ".req" for a listed file, for a password-protected file and for a name that
// climbs out of the directories. The request is answered while the session runs (a stand-in for the
// received-file dispatcher hands the ".req" to the request processor, whose files go into the next
// batch), and binkd receives the two files and the not-found answer in the same session.
#include "tests/interop/binkp/binkd_peer.h"

#include "core/config/nodes.h"
#include "mailer/binkp/binkp.h"
#include "mailer/freq/freq.h"
#include "mailer/freq/freq_test_util.h"

#include <map>
#include <strings.h>

namespace {

// Lets an installed binkd call in over loopback and checks that files asked for in its request
// come back before the session ends. RequestSink wraps the directory sink and passes a finished
// request file to freq_answer_req_file, whose results arrive in queue_answer and are appended to
// Answers. answer_source reads that same Answers, so paths added in mid-session are found by later
// calls of next. The global answers pointer has to be set before the session and stay valid until
// the queue hook is removed.
FtnAddress addr(uint16_t node) {
    return FtnAddress{0, 2, 5020, node, 0};
}

// What the request processor queued for the caller: sent in the session's next batch.
struct Answers {
    // Grows while the session runs, so it is walked by index; growth would invalidate iterators.
    std::vector<std::string> paths;
    size_t next = 0;
    std::vector<int> sent;
    // A non-null token for queue_answer to return. It really points at this Answers, so it must
    // not be read as a QueueEntry.
    QueueEntry* entry = reinterpret_cast<QueueEntry*>(this);
};
// The queue hook has no context parameter, so it finds its Answers here.
Answers* answers = nullptr;

QueueEntry* queue_answer(NodeRecord*, QueueEntry*, const char* path, uint32_t) {
    answers->paths.push_back(path);
    return answers->entry;
}

BinkpSendSource answer_source(Answers* a) {
    BinkpSendSource s;
    s.context = a;
    s.next = [](void* c, const FtnAddress*, size_t, BinkpOutFile* f) {
        Answers* a = static_cast<Answers*>(c);
        // Zero means nothing is waiting now, not that the source is finished: a request completed
        // later adds paths, and the next call returns them.
        if (a->next >= a->paths.size()) return 0;
        const std::string& p = a->paths[a->next];
        struct stat st;
        if (stat(p.c_str(), &st) != 0) return 0;
        // Keeps what follows the last slash. Without a slash, npos + 1 wraps to 0 and the whole
        // path is the name.
        f->name = p.substr(p.rfind('/') + 1);
        f->size = st.st_size;
        f->mtime = st.st_mtime;
        // The index is stored in the file because next has already moved on when open needs the
        // path.
        f->id = a->next++;
        return 1;
    };
    s.open = [](void* c, BinkpOutFile* f) {
        FILE* h = fopen(static_cast<Answers*>(c)->paths[f->id].c_str(), "rb");
        f->handle = h;
        return h ? 1 : 0;
    };
    s.read = [](void*, BinkpOutFile* f, int64_t offset, void* buffer, size_t length) {
        FILE* h = static_cast<FILE*>(f->handle);
        // Seeks on every read, so the result depends on the given offset and not on where the
        // previous read stopped.
        if (fseeko(h, offset, SEEK_SET) != 0) return -1L;
        return long(fread(buffer, 1, length, h));
    };
    s.close = [](void*, BinkpOutFile* f) {
        if (f->handle) fclose(static_cast<FILE*>(f->handle));
        // Clearing the handle makes a second close harmless.
        f->handle = nullptr;
    };
    s.done = [](void* c, BinkpOutFile*, int sent) { static_cast<Answers*>(c)->sent.push_back(sent); };
    return s;
}

// The received-file dispatcher's part for "*.REQ": the directory sink, and a request file answered
// as soon as it is complete.
struct RequestSink {
    BinkpReceiveSink inner;
    std::string inbound, secure;
    NodeRecord* node;
    std::map<void*, std::string> names;
};

// Copies the inner sink and replaces its context, so each callback kept must be wrapped to hand
// r->inner.context back to the inner function. One left as copied would receive a RequestSink in
// place of its own context; remote and is_duplicate are set to null instead. The RequestSink must
// outlive the returned sink.
BinkpReceiveSink request_sink(RequestSink* r) {
    BinkpReceiveSink s = r->inner;
    s.context = r;
    s.remote = nullptr;
    s.open = [](void* c, const char* name, int64_t size, int64_t mtime, void** handle) {
        RequestSink* r = static_cast<RequestSink*>(c);
        int64_t got = r->inner.open(r->inner.context, name, size, mtime, handle);
        // finish receives only the handle, so the name is remembered here; a negative result from
        // the inner open records nothing.
        if (got >= 0) r->names[*handle] = name;
        return got;
    };
    s.read = [](void* c, void* h, int64_t o, void* b, size_t n) {
        RequestSink* r = static_cast<RequestSink*>(c);
        return r->inner.read(r->inner.context, h, o, b, n);
    };
    s.write = [](void* c, void* h, const void* d, size_t n) {
        RequestSink* r = static_cast<RequestSink*>(c);
        return r->inner.write(r->inner.context, h, d, n);
    };
    s.truncate = [](void* c, void* h, int64_t n) {
        RequestSink* r = static_cast<RequestSink*>(c);
        return r->inner.truncate(r->inner.context, h, n);
    };
    s.finish = [](void* c, void* h, int secure) {
        RequestSink* r = static_cast<RequestSink*>(c);
        std::string name = r->names[h];
        // The inner finish comes first, because the request is read from its final directory and
        // only if storing it succeeded.
        int ok = r->inner.finish(r->inner.context, h, secure);
        // The size check keeps the subtraction in range and demands a character before the
        // extension. For "139c0001.req", 12 characters long, the comparison starts at index 8 and
        // ignores case.
        if (ok && name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".req") == 0)
            freq_answer_req_file(((secure ? r->secure : r->inbound) + name).c_str(), r->node);
        return ok;
    };
    s.keep = [](void* c, void* h) {
        RequestSink* r = static_cast<RequestSink*>(c);
        r->inner.keep(r->inner.context, h);
    };
    s.remove = [](void* c, void* h) {
        RequestSink* r = static_cast<RequestSink*>(c);
        r->inner.remove(r->inner.context, h);
    };
    s.is_duplicate = nullptr;
    return s;
}

// Knows only node 2, the address binkd calls from; others return 0.
int lookup(void*, const FtnAddress* a, BinkpNodeInfo* info) {
    FtnAddress n = addr(2);
    if (compare_address(a, &n) != 0) return 0;
    info->known = true;
    info->password = "secret";
    return 1;
}

using BinkdFreq = FreqHome;

TEST_F(BinkdFreq, RequestsAnsweredInTheSameSession) {
    if (!binkd_path()) {
        if (getenv("CI") && std::string(getenv("CI")) == "true") FAIL() << "binkd is not installed";
        GTEST_SKIP() << "binkd is not installed";
    }
    std::string pub = home / "pub/", locked = home / "locked/", secure = home / "secure/";
    for (const std::string& d : {pub, locked, secure})
        mkdir(d.c_str(), 0755);
    write_text(pub + "FILES.LST", "the list of files\n");
    write_text(locked + "SECRET.ZIP", std::string(5000, 's'));
    // The second line puts a password on its directory, the same "pw" that the request gives after
    // the exclamation mark.
    write_text(home / "dirs.lst", pub + "\n" + locked + " !pw\n");
    g_config.set_freq_public_dirs((home / "dirs.lst").c_str());
    g_config.set_freq_delete_answered(1);
    NodeRecord node;
    FtnAddress a[1] = {addr(2)};
    node_set_identity(&node, a, 1, "binkd peer");
    node.set_node_id(0x77);
    Answers got;
    // Set before the hook is installed, since queue_answer uses the pointer without a null check.
    answers = &got;
    freq_set_queue(queue_answer);

    BinkdPeer binkd;
    int port = 0;
    // Opened before configure, which needs the port number.
    int listener = loopback_listen(&port);
    ASSERT_GE(listener, 0);
    binkd.configure("", port, "secret");
    // The name is the called address in hex: 0x139c is net 5020 and 0001 is node 1. Its three
    // lines cover a public file, a file behind a password and a path that climbs upwards.
    spit(binkd.dir + "/outb/139c0001.req", "FILES.LST\r\nSECRET.ZIP !pw\r\n..\\..\\etc\\passwd\r\n");
    binkd.call_once();
    int fd = loopback_accept(listener, 10000);
    // One call is expected, so the listener can go once it is accepted.
    close(listener);
    ASSERT_GE(fd, 0);

    BinkpSettings s;
    s.timeout_seconds = 20;
    s.own = {addr(1)};
    s.system = "Corvane test";
    s.sysop = "Tester";
    s.location = "loopback";
    s.flags = "BINKP";
    s.lookup = lookup;
    BinkpDirSink* dir_sink = binkp_dir_sink_new(work_dir.c_str(), inbound.c_str(), secure.c_str());
    RequestSink rs{binkp_dir_sink(dir_sink), inbound, secure, &node, {}};
    BinkpReceiveSink sink = request_sink(&rs);
    BinkpSendSource source = answer_source(&got);
    BinkpResult result;
    // Source and sink callbacks both run inside this call, which is how the request is answered
    // before the session ends.
    binkp_session(net_connection_from_socket(fd), &s, &source, &sink, &result);
    EXPECT_EQ(binkd.wait(20000), 0) << binkd.log();
    // Freed only after the session, because rs.inner still refers to it until then.
    binkp_dir_sink_free(dir_sink);
    // The hook goes before the pointer it uses.
    freq_set_queue(nullptr);
    answers = nullptr;

    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.files_received, 1);
    ASSERT_EQ(got.paths.size(), 3u); // two files and the answer to the third line
    EXPECT_EQ(got.paths[0], pub + "FILES.LST");
    EXPECT_EQ(got.paths[1], locked + "SECRET.ZIP");
    // One entry per done call, each reporting its file as sent.
    EXPECT_EQ(std::vector<int>(got.sent), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(slurp(binkd.dir + "/inb/FILES.LST"), "the list of files\n");
    EXPECT_EQ(slurp(binkd.dir + "/inb/SECRET.ZIP"), std::string(5000, 's'));
    // The answer's file name is not fixed in the test, so it is taken from the queued path.
    std::string answer = got.paths[2].substr(got.paths[2].rfind('/') + 1);
    std::string text = slurp(binkd.dir + "/inb/" + answer);
    EXPECT_NE(text.find("No file was found for your request ..\\..\\etc\\passwd"), std::string::npos) << text;
    EXPECT_FALSE(exists(secure + "139c0001.req")); // answered and deleted
    // The password stood in both the request and the directory list, and must not reach the log.
    EXPECT_EQ(log_text().find("!pw"), std::string::npos);
    // Binkd's own count has to agree: one file sent, three received.
    EXPECT_NE(binkd.log().find("OK, S/R: 1/3"), std::string::npos) << binkd.log();
}

} // namespace
