// The file-system send source and receive sink of binkp sessions. A partial is "name.dt" in the work
// directory with "name.hr" beside it holding the announced size and time, so only the same file is
// ever resumed.
#include "mailer/binkp/binkp.h"

#include "core/crypto/crc32.h"
#include "core/file/file.h"
#include "core/os/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

struct BinkpDirSink {
    std::string base, work, inbound, secure;
    BinkpDirSinkHooks hooks;
};

namespace {

// Write-back is started for every this many bytes written, while the file still comes.
const int64_t WRITE_BACK_STEP = 4 << 20;

struct Partial {
    int fd = -1;
    std::string name, data, record;
    int64_t mtime = 0;
    int64_t written = 0, flushed = 0; // end of the data, and how far write-back was started
    uint32_t crc = 0;
    uint8_t md5[16] = {};
};

bool read_record(const std::string& path, int64_t* size, int64_t* mtime) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    long long a, b;
    bool ok = fscanf(f, "%lld %lld", &a, &b) == 2;
    fclose(f);
    *size = a;
    *mtime = b;
    return ok;
}

bool write_record(const std::string& path, int64_t size, int64_t mtime) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fprintf(f, "%lld %lld\n", static_cast<long long>(size), static_cast<long long>(mtime));
    return fclose(f) == 0;
}

// Partials of unproved sessions lie apart: anyone may claim an unprotected address, and what such a
// caller left must never become the start of a file a proved session resumes.
void sink_remote(void* context, const FtnAddress* addresses, size_t count, int proved) {
    BinkpDirSink* d = static_cast<BinkpDirSink*>(context);
    if (count) {
        char text[FTN_ADDRESS_TEXT];
        format_address(text, &addresses[0]);
        char hex[16];
        snprintf(hex, sizeof hex, "%x%s", crc32_update(text, strlen(text), CRC32_START), proved ? "" : "u");
        d->work = d->base + hex;
    }
    if (d->hooks.on_remote) d->hooks.on_remote(d->hooks.context, addresses, count, proved);
}

int sink_duplicate(void* context, const char* name, uint32_t crc, const uint8_t* md5) {
    BinkpDirSink* d = static_cast<BinkpDirSink*>(context);
    return d->hooks.duplicate(d->hooks.context, name, crc, md5);
}

int64_t sink_open(void* context, const char* name, int64_t size, int64_t mtime, void** handle) {
    BinkpDirSink* d = static_cast<BinkpDirSink*>(context);
    mkdir(d->base.c_str(), 0700);
    mkdir(d->work.c_str(), 0700);
    Partial* p = new Partial;
    p->name = name;
    p->data = path_join(d->work, p->name + ".dt");
    p->record = path_join(d->work, p->name + ".hr");
    p->mtime = mtime;
    int64_t held_size, held_time;
    bool same = read_record(p->record, &held_size, &held_time) && held_size == size && held_time == mtime;
    p->fd = open(p->data.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (same ? 0 : O_TRUNC), 0600);
    if (p->fd < 0 || !write_record(p->record, size, mtime)) {
        if (p->fd >= 0) close(p->fd);
        delete p;
        return -1;
    }
    struct stat st;
    fstat(p->fd, &st);
    p->written = p->flushed = lseek(p->fd, 0, SEEK_END);
    *handle = p;
    return same ? st.st_size : 0;
}

long sink_read(void*, void* handle, int64_t offset, void* buffer, size_t length) {
    return pread(static_cast<Partial*>(handle)->fd, buffer, length, offset);
}

long sink_write(void*, void* handle, const void* data, size_t length) {
    Partial* p = static_cast<Partial*>(handle);
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(p->fd, static_cast<const char*>(data) + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    p->written += int64_t(done);
    if (p->written - p->flushed >= WRITE_BACK_STEP) {
        // Start write-back now instead of leaving it all to the fsync before M_GOT.
        sync_file_range(p->fd, p->flushed, p->written - p->flushed, SYNC_FILE_RANGE_WRITE);
        p->flushed = p->written;
    }
    return long(done);
}

void sink_sums(void*, void* handle, uint32_t crc, const uint8_t* md5) {
    Partial* p = static_cast<Partial*>(handle);
    p->crc = crc;
    memcpy(p->md5, md5, sizeof p->md5);
}

int sink_truncate(void*, void* handle, int64_t length) {
    Partial* p = static_cast<Partial*>(handle);
    if (ftruncate(p->fd, length) != 0) return 0;
    lseek(p->fd, length, SEEK_SET);
    p->written = length;
    p->flushed = std::min(p->flushed, length);
    return 1;
}

void drop(Partial* p, bool files) {
    if (p->fd >= 0) close(p->fd);
    if (files) {
        unlink(p->data.c_str());
        unlink(p->record.c_str());
    }
    delete p;
}

int sink_finish(void* context, void* handle, int secure) {
    BinkpDirSink* d = static_cast<BinkpDirSink*>(context);
    Partial* p = static_cast<Partial*>(handle);
    // Durable before it is moved and acknowledged: a crash after the M_GOT must not lose it.
    if (fsync(p->fd) != 0) {
        drop(p, false);
        return 0;
    }
    close(p->fd);
    p->fd = -1;
    // An announced time before 1980 or past 2100 is not the file's: keep the time of arrival.
    if (p->mtime >= 315532800 && p->mtime < 4102444800LL) {
        struct timespec times[2] = {{p->mtime, 0}, {p->mtime, 0}};
        utimensat(AT_FDCWD, p->data.c_str(), times, 0);
    }
    std::string target = path_join(secure && !d->secure.empty() ? d->secure : d->inbound, p->name);
    int moved = file_move_or_copy(p->data.c_str(), target);
    if (moved) unlink(p->record.c_str());
    if (moved && d->hooks.on_received) {
        struct stat st;
        int64_t size = stat(target.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
        d->hooks.on_received(d->hooks.context, target.c_str(), p->name.c_str(), size, p->crc, p->md5);
    }
    delete p;
    return moved ? 1 : 0;
}

void sink_keep(void*, void* handle) {
    drop(static_cast<Partial*>(handle), false);
}

void sink_remove(void*, void* handle) {
    drop(static_cast<Partial*>(handle), true);
}

} // namespace

BinkpDirSink* binkp_dir_sink_new(const char* work_dir, const char* inbound, const char* secure_inbound,
                                 const BinkpDirSinkHooks* hooks) {
    std::string base = path_with_separator(work_dir);
    return new BinkpDirSink{base, base, inbound, secure_inbound ? secure_inbound : "",
                            hooks ? *hooks : BinkpDirSinkHooks{}};
}

BinkpReceiveSink binkp_dir_sink(BinkpDirSink* sink) {
    BinkpReceiveSink r;
    r.context = sink;
    r.remote = sink_remote;
    r.open = sink_open;
    r.read = sink_read;
    r.write = sink_write;
    r.truncate = sink_truncate;
    r.sums = sink_sums;
    r.finish = sink_finish;
    r.keep = sink_keep;
    r.remove = sink_remove;
    if (sink->hooks.duplicate) r.is_duplicate = sink_duplicate;
    return r;
}

void binkp_dir_sink_free(BinkpDirSink* sink) {
    if (sink && sink->work != sink->base) rmdir(sink->work.c_str());
    delete sink;
}

// --- Send source over a list of paths ---

struct BinkpPathSource {
    std::vector<std::string> paths;
    std::vector<int> results;
    size_t next = 0;
};

namespace {

int source_next(void* context, const FtnAddress*, size_t, BinkpOutFile* file) {
    BinkpPathSource* s = static_cast<BinkpPathSource*>(context);
    if (s->next >= s->paths.size()) return 0;
    const std::string& path = s->paths[s->next];
    // Either separator ends a directory, as the file layer reads paths ("wc:\\" ones use backslashes).
    size_t slash = path.find_last_of("\\/");
    file->name = slash == std::string::npos ? path : path.substr(slash + 1);
    file->id = s->next++;
    return 1;
}

int source_open(void* context, BinkpOutFile* file) {
    BinkpPathSource* s = static_cast<BinkpPathSource*>(context);
    // The file layer reaches "wc:\" paths in the WinServer store too; the data are read from our own
    // descriptor.
    struct stat st;
    int fd = file_open_descriptor(s->paths[file->id].c_str(), "rCs", &st);
    if (fd < 0) return 0;
    file->size = st.st_size;
    file->mtime = st.st_mtime;
    file->handle = reinterpret_cast<void*>(intptr_t(fd));
    return 1;
}

long source_read(void*, BinkpOutFile* file, int64_t offset, void* buffer, size_t length) {
    return pread(int(reinterpret_cast<intptr_t>(file->handle)), buffer, length, offset);
}

void source_close(void*, BinkpOutFile* file) {
    close(int(reinterpret_cast<intptr_t>(file->handle)));
    file->handle = nullptr;
}

void source_done(void* context, BinkpOutFile* file, int sent) {
    static_cast<BinkpPathSource*>(context)->results[file->id] = sent ? 1 : 0;
}

} // namespace

BinkpPathSource* binkp_path_source_new(const std::vector<std::string>& paths) {
    BinkpPathSource* s = new BinkpPathSource;
    s->paths = paths;
    s->results.assign(paths.size(), -1);
    return s;
}

BinkpSendSource binkp_path_source(BinkpPathSource* source) {
    BinkpSendSource s;
    s.context = source;
    s.next = source_next;
    s.open = source_open;
    s.read = source_read;
    s.close = source_close;
    s.done = source_done;
    return s;
}

std::vector<int> binkp_path_source_results(const BinkpPathSource* source) {
    return source->results;
}

void binkp_path_source_free(BinkpPathSource* source) {
    delete source;
}

