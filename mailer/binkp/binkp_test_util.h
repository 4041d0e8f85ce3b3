// Memory files and a scripted peer for the binkp tests.
#pragma once

#include "mailer/binkp/binkp.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Files to send, held in memory.
struct MemorySource {
    // Scripts one file and records its outcome. result stays -1 until do_done stores the sent
    // flag, so a test can tell an item that was never settled from one settled as unsent.
    struct Item {
        std::string name, data;
        int64_t mtime = 1700000000;
        int64_t shrink_to = -1; // the size the file has when it is opened (shrank after queueing)
        int whole_reads = 0;    // reads that still find it whole before it shrinks (cut while sent)
        int reads = 0;
        int result = -1;
    };
    std::vector<Item> items;
    // Index of the next item to offer. It is also handed out as the file id, so items must not be
    // reordered or erased once a session has started.
    size_t next = 0;
    std::vector<std::vector<FtnAddress>> asked_for; // the remote list at each request
    std::vector<size_t> settled;                    // the items in the order they were settled

    // The remote list is logged before the end check, so a request that finds nothing left still
    // adds an entry to asked_for.
    static int do_next(void* c, const FtnAddress* remote, size_t count, BinkpOutFile* f) {
        MemorySource* s = static_cast<MemorySource*>(c);
        s->asked_for.emplace_back(remote, remote + count);
        if (s->next >= s->items.size()) return 0;
        f->name = s->items[s->next].name;
        f->id = s->next++;
        return 1;
    }
    // Reports the size of the whole data even when shrink_to is set; only do_read applies the
    // shrinking, so the announced size can be more than the reads deliver.
    static int do_open(void* c, BinkpOutFile* f) {
        Item& i = static_cast<MemorySource*>(c)->items[f->id];
        f->size = int64_t(i.data.size());
        f->mtime = i.mtime;
        return 1;
    }
    static long do_read(void* c, BinkpOutFile* f, int64_t off, void* buf, size_t n) {
        Item& i = static_cast<MemorySource*>(c)->items[f->id];
        // Reads are counted only for an item with shrink_to set. With 10 bytes of data, shrink_to
        // 4 and whole_reads 1, the first read sees 10 bytes and later ones see 4, so a read at
        // offset 4 then returns 0. shrink_to must not exceed the data size, since the copy below
        // relies on it.
        int64_t size = i.shrink_to >= 0 && i.reads++ >= i.whole_reads ? i.shrink_to : int64_t(i.data.size());
        if (off >= size) return 0;
        size_t k = std::min<size_t>(n, size_t(size - off));
        memcpy(buf, i.data.data() + off, k);
        return long(k);
    }
    static void do_close(void*, BinkpOutFile*) {}
    static void do_done(void* c, BinkpOutFile* f, int sent) {
        static_cast<MemorySource*>(c)->items[f->id].result = sent;
        static_cast<MemorySource*>(c)->settled.push_back(size_t(f->id));
    }
    // The callbacks get a plain pointer to this object, so it must stay in place and outlive the
    // session that uses the source.
    BinkpSendSource source() {
        BinkpSendSource s;
        s.context = this;
        s.next = do_next;
        s.open = do_open;
        s.read = do_read;
        s.close = do_close;
        s.done = do_done;
        return s;
    }
};

// Received files and partials, held in memory.
struct MemorySink {
    struct Partial {
        std::string data;
        int64_t size = 0, mtime = 0;
    };
    std::map<std::string, Partial> partials;
    std::map<std::string, std::string> inbound, secure;
    int writes = 0;
    std::map<std::string, std::pair<uint32_t, std::string>> sums; // CRC register and MD5 as given
    // The handle given to the session. It holds just the name, and each call looks the partial up
    // again; do_finish, do_keep or do_remove frees it, so exactly one of them must end each open.
    struct Open {
        std::string name;
    };

    static int64_t do_open(void* c, const char* name, int64_t size, int64_t mtime, void** h) {
        MemorySink* s = static_cast<MemorySink*>(c);
        Partial& p = s->partials[name];
        // Held data count only for the same size and time. With 100 bytes held of a 300-byte file,
        // a matching offer returns 100 as the length already there, while another mtime clears
        // them and returns 0.
        if (p.size != size || p.mtime != mtime) p.data.clear();
        p.size = size;
        p.mtime = mtime;
        *h = new Open{name};
        return int64_t(p.data.size());
    }
    static long do_read(void* c, void* h, int64_t off, void* buf, size_t n) {
        Partial& p = static_cast<MemorySink*>(c)->partials[static_cast<Open*>(h)->name];
        if (off >= int64_t(p.data.size())) return 0;
        size_t k = std::min(n, p.data.size() - size_t(off));
        memcpy(buf, p.data.data() + off, k);
        return long(k);
    }
    // Appends at the end of the partial and takes no offset, so do_truncate must first cut the
    // data when writing is to go on from an earlier point.
    static long do_write(void* c, void* h, const void* d, size_t n) {
        static_cast<MemorySink*>(c)->partials[static_cast<Open*>(h)->name].data.append(
            static_cast<const char*>(d), n);
        static_cast<MemorySink*>(c)->writes++;
        return long(n);
    }
    static void do_sums(void* c, void* h, uint32_t crc, const uint8_t* md5) {
        static_cast<MemorySink*>(c)->sums[static_cast<Open*>(h)->name] = {crc, std::string(md5, md5 + 16)};
    }
    static int do_truncate(void* c, void* h, int64_t len) {
        static_cast<MemorySink*>(c)->partials[static_cast<Open*>(h)->name].data.resize(size_t(len));
        return 1;
    }
    static int do_finish(void* c, void* h, int sec) {
        MemorySink* s = static_cast<MemorySink*>(c);
        Open* o = static_cast<Open*>(h);
        (sec ? s->secure : s->inbound)[o->name] = s->partials[o->name].data;
        // The name lives in the handle, so the partial is erased before the handle is deleted.
        s->partials.erase(o->name);
        delete o;
        return 1;
    }
    // Frees the handle but leaves the partial in the map, where a later do_open can resume it.
    static void do_keep(void*, void* h) { delete static_cast<Open*>(h); }
    static void do_remove(void* c, void* h) {
        Open* o = static_cast<Open*>(h);
        static_cast<MemorySink*>(c)->partials.erase(o->name);
        delete o;
    }
    BinkpReceiveSink sink() {
        BinkpReceiveSink r;
        r.context = this;
        r.open = do_open;
        r.read = do_read;
        r.write = do_write;
        r.truncate = do_truncate;
        r.sums = do_sums;
        r.finish = do_finish;
        r.keep = do_keep;
        r.remove = do_remove;
        return r;
    }
};

// A peer written frame by frame in the test.
struct ScriptPeer {
    NetConnection* conn = nullptr;
    StreamCipher tx{}, rx{};
    // Switches both directions at once, so tx and rx must be keyed before it is set.
    bool crypt = false;

    struct Frame {
        int command = -2; // BINKP_DATA for data, -2 when none came
        std::string text;
    };

    // Sends the bytes as they are, without a header and without using tx even when crypt is set,
    // so a test can send malformed or partial frames.
    void send_raw(const std::string& bytes) {
        net_send_all(conn, bytes.data(), bytes.size(), deadline_make(500));
    }
    void send(int command, const std::string& text) {
        // Room for the two header bytes and the command byte; a data frame leaves the last byte
        // unused.
        std::vector<uint8_t> buf(text.size() + 3);
        size_t n = binkp_frame_build(buf.data(), command, text.data(), text.size(), crypt ? &tx : nullptr);
        net_send_all(conn, buf.data(), n, deadline_make(500));
    }
    // Returns command -2 when the header or the body does not come in full. The two parts each get
    // a fresh deadline, so one frame may take up to twice the given time.
    Frame recv(int hundredths = 500) {
        Frame f;
        uint8_t h[2];
        if (net_recv_exact(conn, h, 2, deadline_make(hundredths)) != 2) return f;
        // The top bit marks a command and the other 15 bits are the length: 0x81 0x05 is a command
        // frame with a body of 261 bytes.
        size_t len = size_t(h[0] & 0x7F) << 8 | h[1];
        std::string body(len, '\0');
        if (len && net_recv_exact(conn, body.data(), len, deadline_make(hundredths)) != long(len)) return f;
        // The header travels in clear; the body, command byte included, is deciphered before the
        // command is read.
        if (crypt && len) cipher_decrypt(&rx, reinterpret_cast<uint8_t*>(body.data()), len);
        if (h[0] & 0x80) {
            // The cast keeps command bytes from 0x80 up positive, so none can be mistaken for the
            // -2 of a missing frame.
            f.command = len ? int(uint8_t(body[0])) : int(M_NUL);
            f.text = len ? body.substr(1) : "";
        } else {
            f.command = BINKP_DATA;
            f.text = body;
        }
        return f;
    }
    // Frames until one of the command arrives (the others are kept in seen).
    Frame until(int command, std::vector<Frame>* seen = nullptr, int hundredths = 500) {
        for (;;) {
            Frame f = recv(hundredths);
            // The wanted frame is returned and not added to seen. A caller must check for -2,
            // which also ends the wait.
            if (f.command == -2 || f.command == command) return f;
            if (seen) seen->push_back(f);
        }
    }
};
