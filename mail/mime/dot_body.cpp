// The dot-terminated body receiver.
#include "mail/mime/dot_body.h"

#include "core/console/progress.h"
#include "core/file/file.h"
#include "core/net/connection.h"
#include "core/net/socket.h"
#include "core/os/os.h"

#include <algorithm>
#include <cstring>

namespace {

enum : int { LINE_START, IN_LINE, AFTER_DOT };

// Gives back what followed the end line to the reader, which is empty by then.
void give_back(NetLineReader* reader, const char* data, size_t n) {
    n = std::min(n, sizeof reader->buffer);
    memcpy(reader->buffer, data, n);
    reader->start = 0;
    reader->end = n;
}

} // namespace

int receive_dot_body(NetLineReader* reader, BufferedFile* out, char* buffer, size_t size, uint32_t timeout_seconds,
                     DotIdleCallback idle, DotByteCallback bytes, void* argument) {
    if (!reader || !reader->conn || !buffer || size == 0) return DOT_RECEIVE_ERROR;
    int result = DOT_OK;
    int state = LINE_START;
    uint32_t chunks = 0;
    Deadline quiet = deadline_make(int32_t(std::min<uint32_t>(timeout_seconds, 40000) * 100));
    for (;;) {
        long got;
        if (reader->end > reader->start) {
            // The reply line was read through the reader: what came with it is the body's start.
            got = long(std::min(size, reader->end - reader->start));
            memcpy(buffer, reader->buffer + reader->start, size_t(got));
            reader->start += size_t(got);
            if (reader->start == reader->end) reader->start = reader->end = 0;
        } else {
            // Without an idle callback the wait may last the whole time-out; with one it comes back
            // every 10 ms to let the callback look at the keys and the screen.
            got = net_recv(reader->conn, buffer, size, idle ? deadline_make(1) : quiet);
            if (got == NET_TIMEOUT) {
                if (deadline_expired(quiet)) return DOT_TIMEOUT;
                if (idle) {
                    int r = idle(argument);
                    if (r) return r;
                }
                continue;
            }
            if (got < 0) return DOT_RECEIVE_ERROR;
            quiet = deadline_make(int32_t(std::min<uint32_t>(timeout_seconds, 40000) * 100));
        }
        // Undo the dot doubling in place: runs of whole lines move down over the dropped dots.
        char* p = buffer;
        char* end = buffer + got;
        char* w = buffer;
        bool ended = false;
        bool need_lf = false;
        while (p < end) {
            if (state == AFTER_DOT) {
                if (*p == '\r' || *p == '\n') {
                    ended = true;
                    need_lf = *p == '\r';
                    p++;
                    break;
                }
                state = IN_LINE; // ".." keeps one dot, "." and any other character keeps that character
            } else if (state == LINE_START && *p == '.') {
                state = AFTER_DOT;
                p++;
                continue;
            }
            char* lf = static_cast<char*>(memchr(p, '\n', size_t(end - p)));
            char* stop = lf ? lf + 1 : end;
            size_t n = size_t(stop - p);
            if (w != p) memmove(w, p, n);
            w += n;
            p = stop;
            state = lf ? LINE_START : IN_LINE;
        }
        size_t kept = size_t(w - buffer);
        if (kept) {
            if (result == DOT_OK && (!out || file_write(buffer, 1, kept, out) != kept)) result = DOT_WRITE_ERROR;
            if (bytes) bytes(argument, kept);
        }
        if (ended) {
            if (need_lf) {
                if (p < end) {
                    if (*p == '\n') p++;
                } else {
                    // The CR ended its chunk: its LF is the next byte.
                    char c;
                    long r = net_recv(reader->conn, &c, 1, quiet);
                    if (r == 1 && c != '\n') give_back(reader, &c, 1);
                }
            }
            if (p < end) give_back(reader, p, size_t(end - p));
            return result;
        }
        if (++chunks % 10 == 0) {
            if (idle) {
                int r = idle(argument);
                if (r) return r;
            } else {
                yield_sleep(1, 1);
            }
        }
    }
}

int dot_progress_idle(void* argument) {
    DotBodyProgress* p = static_cast<DotBodyProgress*>(argument);
    if (!p || !p->line) return 0;
    int r = progress_update(p->window, p->line);
    return r == PROGRESS_ABORT ? DOT_ABORTED : r == PROGRESS_SKIP ? DOT_SKIPPED : 0;
}

void dot_progress_bytes(void* argument, size_t bytes) {
    DotBodyProgress* p = static_cast<DotBodyProgress*>(argument);
    if (p && p->line) p->line->done += bytes;
}
