// Reading and writing through the buffer, positioning, line and bit readers, byte-range locks.
#include "core/file/file.h"
#include "core/os/os.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void drop_pushback(BufferedFile* f);

// A file of the WinServer store is read, moved and closed through its hooks; everything else acts on
// the descriptor directly.
ssize_t handle_read(BufferedFile* f, void* data, size_t n) {
    // The flag is tested on each call, since the handle of a store file only has meaning to the
    // hooks. When no hooks are installed the call fails like a system call, with errno set to
    // ENOSYS.
    if (!(f->flags & FILE_WINSERVER)) return read(f->handle, data, n);
    const WinServerFileHooks* h = file_winserver_hooks();
    if (!h) {
        errno = ENOSYS;
        return -1;
    }
    return h->read(f->handle, data, n);
}

int64_t handle_seek(BufferedFile* f, int64_t offset, int whence) {
    if (!(f->flags & FILE_WINSERVER)) return lseek(f->handle, off_t(offset), whence);
    const WinServerFileHooks* h = file_winserver_hooks();
    if (!h) {
        errno = ENOSYS;
        return -1;
    }
    return h->seek(f->handle, offset, whence);
}

bool buffered(const BufferedFile* f) {
    return f->flags & FILE_BUFFERED;
}

// Where an O_APPEND write really left the handle.
void after_write(BufferedFile* f, size_t done) {
    if (f->append) {
        int64_t at = handle_seek(f, 0, SEEK_CUR);
        if (at >= 0) {
            f->handle_position = at;
            return;
        }
    }
    f->handle_position += int64_t(done);
}

size_t write_direct(BufferedFile* f, const uint8_t* data, size_t n) {
    size_t done = 0;
    fd_write_all(f->handle, data, n, &done);
    after_write(f, done);
    // The mark is never cleared here, so file_close still reports a short write that happened long
    // before.
    if (done < n) f->write_failed = true;
    return done;
}

size_t read_direct(BufferedFile* f, uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = handle_read(f, data + done, n - done);
        // A signal that interrupts the read is no error; the loop goes on with the bytes still
        // missing. Other errors end it without FILE_EOF, so a caller can tell them from the end of
        // the file.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) {
            f->flags |= FILE_EOF;
            break;
        }
        done += size_t(r);
    }
    f->handle_position += int64_t(done);
    return done;
}

// Writes the pending bytes; what could not be written stays at the front of the buffer.
bool write_out(BufferedFile* f) {
    size_t n = size_t(f->used);
    size_t done = write_direct(f, f->base, n);
    // With 100 bytes pending and 60 written, the last 40 move to the front and a later call goes
    // on with them in the right order.
    if (done < n) memmove(f->base, f->base + done, n - done);
    f->used = int32_t(n - done);
    f->position = f->base + f->used;
    return done == n;
}

// With valid and used at 0, file_tell gives handle_position itself, so this fits only where the
// handle stands, or is about to be put, at the caller's position.
void drop_read_buffer(BufferedFile* f) {
    f->valid = 0;
    f->used = 0;
    f->position = f->base + 1;
    f->flags &= ~(FILE_READ_DATA | FILE_SEEK_PENDING);
}

// 1 when bytes arrived, 0 when the read failed, -1 at the end of the file.
int fill(BufferedFile* f) {
    // Data start at base + 1, which leaves the byte at base free for a character pushed back
    // before the first one; the buffer therefore needs size + 1 bytes. In read mode position is
    // base + 1 + used, and handle_position is the offset after the last valid byte.
    ssize_t r;
    do
        r = handle_read(f, f->base + 1, f->size);
    while (r < 0 && errno == EINTR);
    f->used = 0;
    f->position = f->base + 1;
    f->bits_left = 0;
    if (r < 0) {
        // An empty buffer makes the next read try the handle again instead of returning old bytes.
        f->valid = 0;
        return 0;
    }
    f->valid = uint32_t(r);
    f->handle_position += r;
    if (r == 0) {
        f->flags |= FILE_EOF;
        return -1;
    }
    return 1;
}

// Read mode on a buffered file. Data still waiting to be written go out first, so nothing is lost
// when a caller reads without seeking.
bool enter_read(BufferedFile* f) {
    if (f->flags & FILE_READ_DATA) {
        // Reading goes on inside the buffer, so the handle need not be moved back and the pending
        // seek is forgotten.
        f->flags &= ~FILE_SEEK_PENDING;
        return true;
    }
    // If the pending bytes cannot be written the file stays in write mode and keeps them.
    if ((f->flags & FILE_WRITE_DATA) && f->used > 0 && !write_out(f)) return false;
    f->flags = (f->flags & ~FILE_WRITE_DATA) | FILE_READ_DATA;
    f->valid = 0;
    f->used = 0;
    f->position = f->base + 1;
    f->bits_left = 0;
    return true;
}

bool enter_write(BufferedFile* f) {
    if (f->flags & FILE_WRITE_DATA) return true;
    drop_pushback(f);
    // A seek inside the read buffer left the handle at the end of the bytes read ahead. It has to
    // move back now, or the write would land after them. A caller that goes from reading to
    // writing must seek first, because without a pending seek the handle is not moved.
    if (f->flags & FILE_SEEK_PENDING) {
        if (handle_seek(f, f->restore_position, SEEK_SET) < 0) return false;
        f->handle_position = f->restore_position;
    }
    f->flags = (f->flags & ~(FILE_READ_DATA | FILE_SEEK_PENDING)) | FILE_WRITE_DATA;
    f->valid = 0;
    f->used = 0;
    // Write mode uses the buffer from its first byte: used counts the pending bytes, position is
    // base + used, and handle_position is where the first pending byte will go.
    f->position = f->base;
    return true;
}

// A pending pushed-back character: stored where the next read takes it. False for a pushed-back -1,
// which reads as the end of the file once.
bool take_pushback(BufferedFile* f) {
    if (!(f->flags & FILE_PUSHBACK)) return true;
    f->flags &= ~FILE_PUSHBACK;
    if (f->pushed_back == -1) {
        // Undoes the step back made by file_ungetc, so the byte before the position is not read a
        // second time.
        f->position++;
        f->used++;
        return false;
    }
    *f->position = uint8_t(f->pushed_back);
    return true;
}

// A seek or a write forgets a pushed-back character; the position it stepped back stays.
void drop_pushback(BufferedFile* f) {
    if (!(f->flags & FILE_PUSHBACK)) return;
    f->flags &= ~FILE_PUSHBACK;
    if (f->pushed_back == -1) {
        f->position++;
        f->used++;
    }
}

// Next byte of a buffered file in read mode, or -1.
inline int next_byte(BufferedFile* f) {
    // The signed comparison matters: after a push-back at the start of the buffer used is -1, and
    // as an unsigned number it would look like a used-up buffer.
    if (f->used >= int32_t(f->valid)) {
        if ((f->flags & FILE_EOF) || fill(f) <= 0) return -1;
    }
    f->used++;
    return *f->position++;
}

// The byte after a CR without taking it; -1 at the end.
int peek_byte(BufferedFile* f) {
    if (!buffered(f)) {
        uint8_t c;
        if (read_direct(f, &c, 1) != 1) return -1;
        if (handle_seek(f, -1, SEEK_CUR) >= 0) f->handle_position--;
        return c;
    }
    int c = next_byte(f);
    if (c >= 0) {
        // One step back is possible even after a refill, because next_byte has just moved forward
        // by one in the current buffer.
        f->used--;
        f->position--;
    }
    return c;
}

// Offset of the first LF, CR or NUL within n bytes, else n. memchr finds the LF that ends most lines
// fast; the shorter stretch before it is then searched for the rarer ends.
size_t line_end_offset(const uint8_t* p, size_t n) {
    const void* lf = memchr(p, '\n', n);
    // In "ab", CR, "cd", LF the LF is found at 5, then the CR at 2, and the search for a NUL
    // covers only the first two bytes.
    size_t end = lf ? size_t(static_cast<const uint8_t*>(lf) - p) : n;
    if (const void* cr = memchr(p, '\r', end)) end = size_t(static_cast<const uint8_t*>(cr) - p);
    if (const void* nul = memchr(p, 0, end)) end = size_t(static_cast<const uint8_t*>(nul) - p);
    return end;
}

int lock_op(BufferedFile* f, uint64_t offset, uint64_t length, short type, int command = F_OFD_SETLK) {
    // For fcntl a length of 0 means "up to the end of the file", so an empty range must not reach
    // it.
    if (length == 0) return 0;
    if (offset > uint64_t(INT64_MAX)) return -1;
    // Keeps offset + length within the signed 64-bit range of the lock structure.
    length = std::min<uint64_t>(length, uint64_t(INT64_MAX) - offset);
    // Zeroing also sets l_pid to 0, which the F_OFD commands require. These locks belong to the
    // open file description and not to the process, so two separate opens in one process exclude
    // each other.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(length);
    for (;;) {
        if (fcntl(f->handle, command, &fl) == 0) return 0;
        // Only the waiting call is repeated after a signal; the other one reports a range held
        // elsewhere at once.
        if (errno != EINTR || command != F_OFD_SETLKW) return -1;
    }
}

// fcntl grants a write lock only on a descriptor open for writing, so the lock functions take a
// read lock on a read-only file.
bool writable(const BufferedFile* f) {
    int fl = fcntl(f->handle, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

} // namespace

// A failure is noted but does not stop the work: the handle is closed and the memory freed in any
// case, so the pointer is dead even when 1 is returned.
int file_close(BufferedFile* f) {
    if (!f) return 1;
    int result = 0;
    if (buffered(f) && (f->flags & FILE_WRITE_DATA) && f->used > 0 && !write_out(f)) result = 1;
    if (f->write_failed) result = 1;
    const WinServerFileHooks* h = (f->flags & FILE_WINSERVER) ? file_winserver_hooks() : nullptr;
    // On Linux the descriptor is gone even when close is interrupted, so EINTR neither counts as a
    // failure nor leads to a second close.
    if ((h ? h->close(f->handle) : close(f->handle)) != 0 && errno != EINTR) result = 1;
    delete[] f->base;
    delete f;
    return result;
}

size_t file_read(void* buffer, size_t size, size_t count, BufferedFile* f) {
    if (size == 0 || count == 0 || count > SIZE_MAX / size) return 0;
    size_t total = size * count;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (!buffered(f)) return read_direct(f, out, total) / size;
    if (!enter_read(f)) return 0;
    if (!take_pushback(f)) return 0;
    // After a push-back at the buffer start used is -1, and 512 valid bytes give 513 available,
    // the pushed-back one included.
    size_t avail = size_t(int64_t(f->valid) - f->used);
    if (avail >= total) {
        memcpy(out, f->position, total);
        f->position += total;
        f->used += int32_t(total);
        return count;
    }
    if ((f->flags & FILE_EOF) && avail == 0) return 0;
    memcpy(out, f->position, avail);
    f->position += avail;
    f->used += int32_t(avail);
    size_t done = avail;
    // A rest at least as large as the buffer is read straight into the caller's memory. The buffer
    // is used up at this point, so handle_position is already the caller's position; it must be
    // dropped first, or file_tell would subtract its old length.
    if (total - done >= f->size) {
        drop_read_buffer(f);
        done += read_direct(f, out + done, total - done);
    } else {
        while (done < total && !(f->flags & FILE_EOF) && fill(f) > 0) {
            size_t k = std::min<size_t>(f->valid, total - done);
            memcpy(out + done, f->position, k);
            f->position += k;
            f->used = int32_t(k);
            done += k;
        }
    }
    // Only whole items count, but the bytes of a broken one have been taken: 10 bytes of 4-byte
    // items give 2, with the position 10 bytes further.
    return done / size;
}

size_t file_write(const void* buffer, size_t size, size_t count, BufferedFile* f) {
    if (size == 0 || count == 0 || count > SIZE_MAX / size) return 0;
    size_t total = size * count;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    if (!buffered(f)) return write_direct(f, in, total) / size;
    if (!enter_write(f)) return 0;
    size_t room = f->size - size_t(f->used);
    if (total < room) {
        memcpy(f->position, in, total);
        f->position += total;
        f->used += int32_t(total);
        return count;
    }
    size_t done = 0;
    // More than a bufferful: top up the buffer, write it out, then write the rest directly. With a
    // size of 512, 500 pending and 1000 new bytes, 12 complete the buffer and 988 bypass it. The
    // order keeps older bytes ahead of newer ones.
    if (total > f->size) {
        memcpy(f->position, in, room);
        f->used = int32_t(f->size);
        done = room;
        // Bytes that stayed behind are the last in the buffer, so they come off this call's share
        // first: 12 new bytes with 5 left over count as 7.
        if (!write_out(f)) return (done - std::min(done, size_t(f->used))) / size;
        done += write_direct(f, in + done, total - done);
        return done / size;
    }
    // Here the data at least fill the buffer but are no larger than it. With a size of 512, 500
    // pending and 100 new bytes, 512 go out, then the remaining 88, so nothing is pending after
    // success.
    while (done < total) {
        size_t k = std::min(f->size - size_t(f->used), total - done);
        memcpy(f->position, in + done, k);
        f->position += k;
        f->used += int32_t(k);
        done += k;
        if (size_t(f->used) == f->size || done == total) {
            if (!write_out(f)) return (done - std::min(done, size_t(f->used))) / size;
        }
    }
    return count;
}

int file_getc(BufferedFile* f) {
    if (!buffered(f)) {
        uint8_t c;
        return read_direct(f, &c, 1) == 1 ? c : -1;
    }
    if (!enter_read(f) || !take_pushback(f)) return -1;
    return next_byte(f);
}

int file_putc(int byte, BufferedFile* f) {
    uint8_t c = uint8_t(byte);
    if (!buffered(f)) return write_direct(f, &c, 1) == 1 ? c : -1;
    if (!enter_write(f)) return -1;
    // A full buffer is written only when the next byte needs room, so an error may show up one
    // call after the byte that filled it.
    if (size_t(f->used) >= f->size && !write_out(f)) return -1;
    *f->position++ = c;
    f->used++;
    return c;
}

int file_ungetc(int character, BufferedFile* f) {
    if (!buffered(f)) return -2;
    if (!enter_read(f)) return -1;
    // At the end of the file the flag would otherwise keep later reads from going past the
    // pushed-back character.
    f->flags &= ~FILE_EOF;
    if (!(f->flags & FILE_PUSHBACK)) { // one level: a second call replaces the character
        f->position--;
        f->used--;
    }
    // Kept outside the buffer until a read takes it, since -1 has no byte value and a seek may
    // still drop it.
    f->pushed_back = character;
    f->flags |= FILE_PUSHBACK;
    return character;
}

int64_t file_seek(BufferedFile* f, int64_t offset, int whence) {
    f->flags &= ~FILE_EOF;
    int sys_whence = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    if (buffered(f)) {
        f->bits_left = 0;
        drop_pushback(f);
        if (f->flags & FILE_WRITE_DATA) {
            // Must come before the handle moves, or the pending bytes would land at the new place.
            // Afterwards the handle stands at the caller's position, so a relative seek needs no
            // correction.
            if (f->used > 0 && !write_out(f)) return -1;
            f->flags &= ~FILE_WRITE_DATA;
            f->position = f->base + 1;
        } else if (f->flags & FILE_READ_DATA) {
            if (whence == 0 || whence == 1) {
                // File offset of the first buffered byte. With handle_position 1024 and 512 valid
                // bytes it is 512; if 100 are used, a relative seek by -50 aims at 562, which is
                // in the buffer, and used becomes 50.
                int64_t start = f->handle_position - f->valid;
                int64_t target = whence == 0 ? offset : start + f->used + offset;
                if (target >= start && target < start + int64_t(f->valid)) {
                    f->used = int32_t(target - start);
                    f->position = f->base + 1 + f->used;
                    // The handle itself is not moved; enter_write uses this offset if a write
                    // comes next.
                    f->restore_position = target;
                    f->flags |= FILE_SEEK_PENDING;
                    return 0;
                }
                // The handle is ahead of the caller by the unread bytes, so a relative offset
                // would be counted from the wrong place; the absolute target avoids that.
                offset = target;
                sys_whence = SEEK_SET;
            }
            drop_read_buffer(f);
        }
    }
    int64_t at = handle_seek(f, offset, sys_whence);
    if (at < 0) return -1;
    f->handle_position = at;
    return at;
}

int64_t file_tell(BufferedFile* f) {
    if (!buffered(f)) return f->handle_position;
    // With the handle at 1024, 512 valid bytes and 100 of them used, the caller stands at 612.
    if (f->flags & FILE_READ_DATA) return f->handle_position - f->valid + f->used;
    if (f->flags & FILE_WRITE_DATA) return f->handle_position + f->used;
    return f->handle_position;
}

int file_flush(BufferedFile* f) {
    if (buffered(f) && (f->flags & FILE_WRITE_DATA) && f->used > 0 && !write_out(f)) return -1;
    return 0;
}

int file_sync(BufferedFile* f) {
    // Pending bytes must reach the system first, because fsync knows nothing of this buffer.
    if (file_flush(f) != 0) return -1;
    return fsync(f->handle) == 0 ? 0 : -1;
}

int64_t file_size(BufferedFile* f) {
    struct stat st;
    if (fstat(f->handle, &st) != 0) return -1;
    int64_t size = st.st_size;
    // Pending bytes may reach past the size on disk: 1000 bytes stored and 50 pending from offset
    // 990 give 1040. The maximum keeps the stored size when the write lies inside the file.
    if (buffered(f) && (f->flags & FILE_WRITE_DATA)) size = std::max(size, file_tell(f));
    return size;
}

int file_at_end(BufferedFile* f) {
    // The flag is set only by a read that found nothing more; the comparison below also reports
    // the end right after the last byte was taken. An unknown size counts as not at the end.
    if (f->flags & FILE_EOF) return 1;
    int64_t size = file_size(f);
    return size >= 0 && file_tell(f) >= size ? 1 : 0;
}

int file_truncate(BufferedFile* f, int64_t offset) {
    if (file_seek(f, offset, 0) != offset) return 1;
    return ftruncate(f->handle, off_t(offset)) == 0 ? 0 : 1;
}

// Returns one line with its end kept: CR LF becomes a single LF, while a lone CR or a NUL also
// ends a line. A line longer than the buffer comes in pieces; with size 5, "abcdefg" and its LF
// give "abcd", then "efg" with the LF.
char* file_read_line(char* buffer, size_t size, BufferedFile* f) {
    if (size < 2) {
        if (size) buffer[0] = 0;
        return nullptr;
    }
    const size_t n = size - 1; // the NUL's byte
    buffer[0] = 0;
    if (f->flags & FILE_EOF) return nullptr;
    size_t len = 0;
    bool ended = false;
    if (!buffered(f)) {
        while (len < n) {
            int c = file_getc(f);
            if (c < 0) break;
            if (c == '\r' && peek_byte(f) == '\n') {
                file_getc(f);
                c = '\n';
            }
            buffer[len++] = char(c);
            if (c == '\n' || c == '\r' || c == 0) {
                ended = true;
                break;
            }
        }
    } else {
        if (!enter_read(f)) return nullptr;
        if (!take_pushback(f)) return nullptr;
        while (len < n && !ended) {
            if (f->used >= int32_t(f->valid) && ((f->flags & FILE_EOF) || fill(f) <= 0)) break;
            const uint8_t* p = f->position;
            size_t limit = std::min<size_t>(f->valid - f->used, n - len);
            size_t i = line_end_offset(p, limit);
            memcpy(buffer + len, p, i);
            len += i;
            f->position += i;
            f->used += int32_t(i);
            // No line end in this stretch, so either the buffer is used up or the caller's space
            // is full; the loop conditions decide which.
            if (i == limit) continue;
            int c = *f->position++;
            f->used++;
            // The CR may be the last buffered byte, and peek_byte then refills the buffer. That is
            // why it was copied to c first and p is not used after this.
            if (c == '\r' && peek_byte(f) == '\n') {
                next_byte(f);
                c = '\n';
            }
            buffer[len++] = char(c);
            ended = true;
        }
    }
    buffer[len] = 0;
    // Null means nothing was read. A last line without a line end is still returned, and the next
    // call gives null.
    if (len == 0 && !ended) return nullptr;
    return buffer;
}

char* file_read_line_trimmed(char* buffer, size_t size, BufferedFile* f) {
    if (!file_read_line(buffer, size, f)) return nullptr;
    size_t len = strlen(buffer);
    // Removing one character is enough, since file_read_line has already turned CR LF into one LF.
    if (len > 0 && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r')) buffer[len - 1] = 0;
    return buffer;
}

// Takes bits from the highest down: from the byte 0xB4 (10110100) a request for 3 gives 5 (101),
// and the next for 5 gives 20 (10100). The 64-bit result keeps 32 set bits distinct from the -1
// for the end.
int64_t file_read_bits(BufferedFile* f, int n) {
    if (!buffered(f) || n <= 0) return 0;
    n = std::min(n, 32);
    uint64_t value = 0;
    while (n > 0) {
        if (f->bits_left == 0) {
            int c = file_getc(f);
            if (c < 0) return -1;
            f->bit_byte = uint8_t(c);
            // Set after file_getc, because a refill inside it resets bits_left to 0.
            f->bits_left = 8;
        }
        int take = std::min<int>(n, f->bits_left);
        int shift = f->bits_left - take;
        value = (value << take) | ((f->bit_byte >> shift) & ((1u << take) - 1));
        f->bits_left = uint8_t(f->bits_left - take);
        n -= take;
    }
    return int64_t(value);
}

int file_vprintf(BufferedFile* f, const char* format, va_list args) {
    char small[1024];
    va_list again;
    // The first vsnprintf uses up args, so a second pass over a long text needs its own copy.
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return 0;
    }
    const char* text = small;
    std::string big;
    // The returned length does not count the NUL, so 1023 characters still fit and 1024 do not.
    if (size_t(n) >= sizeof small) {
        big.resize(size_t(n) + 1);
        vsnprintf(big.data(), big.size(), format, again);
        text = big.data();
    }
    va_end(again);
    return file_write(text, 1, size_t(n), f) == size_t(n) ? 1 : 0;
}

int file_printf(BufferedFile* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = file_vprintf(f, format, args);
    va_end(args);
    return r;
}

int file_lock_range(BufferedFile* f, uint64_t offset, uint64_t length) {
    return lock_op(f, offset, length, writable(f) ? F_WRLCK : F_RDLCK);
}

int file_lock_range_wait(BufferedFile* f, uint64_t offset, uint64_t length) {
    return lock_op(f, offset, length, writable(f) ? F_WRLCK : F_RDLCK, F_OFD_SETLKW);
}

int file_unlock_range(BufferedFile* f, uint64_t offset, uint64_t length) {
    return lock_op(f, offset, length, F_UNLCK);
}
