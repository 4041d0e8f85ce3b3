// Buffered file layer: every file of tavw and tavcfg is opened here from a path and an open mode
// string, read and written through a buffer, with line and bit readers, byte-range locks and the
// path-level operations (rename, move-or-copy, file times, DOS-safe names).
//
// Paths: "/" is the separator and any "\" is read as one. A name that does not exist as spelled is
// looked up without regard to ASCII case in its directory, as on the Windows file system; when a new
// name is created ("n", "u", a rename target) a case variant counts as taken.
//
// Open mode letters, read left to right (unknown letters are ignored, the last creation letter wins):
//   r read, w write, + read and write (none: no access; "a" alone means appending writes)
//   c create always (cut to zero), e open always, n create new, u create new under a free name
//   a position at the end after opening
//   b buffered, decimal digits after it give the size (default 4096)
//   C followed by r (random access), s (sequential) or ! (write-through); any other is ignored
//   s followed by b (share nothing), r, w or c (default); anything else is read as a letter itself
// Sharing is enforced with flock() among the programs of this system (tavw, tavcfg, a second tavw):
// "sb" holds an exclusive lock and fails while anyone else has the file open, every other open holds
// a shared lock and fails while someone holds it exclusively. Foreign programs that take no flock
// are not kept out, and "sr"/"sw" behave like the default.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/os/casepath.h"

enum : uint8_t {
    FILE_BUFFERED = 0x01,
    FILE_WRITE_DATA = 0x02, // the buffer holds data waiting to be written
    FILE_READ_DATA = 0x04,  // the buffer holds read-ahead data
    FILE_EOF = 0x08,
    FILE_PUSHBACK = 0x10,     // a character given to file_ungetc is pending
    FILE_SEEK_PENDING = 0x20, // restore_position must be applied before the next write
    FILE_WINSERVER = 0x40,    // opened in the WinServer store: reads, moves and the close go through its hooks
};

// Paths beginning "wc:\" (any case) name files of the WinServer store and reach it through these hooks,
// which the WinServer access layer registers. The handle an open gives is a descriptor of this system:
// writing, locking, truncating, syncing and the size act on it directly. Without hooks (or while the
// store is out of reach) such paths fail with errno ENOSYS; nothing falls back to a local file.
enum : int {
    WINSERVER_READ = 1,
    WINSERVER_WRITE = 2,
    WINSERVER_APPEND = 4, // every write goes to the end
};
struct WinServerFileHooks {
    // share: 'b' share nothing, 'r', 'w' or 'c' (the default); creation: 0 open existing, 'c' create
    // always, 'e' open always, 'n' create new. A descriptor, or -1 with errno set (EEXIST: name taken).
    int (*open)(const char* path, int access, char share, char creation);
    long (*read)(int handle, void* buffer, size_t size); // bytes, 0 at the end, -1 on failure
    int64_t (*seek)(int handle, int64_t offset, int whence); // the new position, or -1
    int (*close)(int handle);                                // 0, or -1
    int (*remove)(const char* path);                         // 1 when deleted
};
void file_set_winserver_hooks(const WinServerFileHooks* hooks);
const WinServerFileHooks* file_winserver_hooks();

// Made only by file_open, freed only by file_close; used by one thread at a time.
struct BufferedFile {
    int handle;
    uint8_t* base;     // size + 1 bytes; read data start at base + 1, write data at base
    uint8_t* position; // next byte to read from or write into the buffer
    uint32_t size;
    int32_t used;             // bytes consumed from the read buffer, or bytes waiting to be written
    int64_t handle_position;  // where the handle stands, as far as the layer moved it
    uint32_t valid;           // bytes the last fill placed in the read buffer
    int64_t restore_position; // after a seek inside the read buffer: where the next write goes
    int32_t pushed_back;
    uint8_t bits_left; // unread bits of bit_byte for file_read_bits
    uint8_t bit_byte;
    uint8_t flags;
    bool append;       // writes go to the end whatever the position (O_APPEND)
    bool write_failed; // some write-out failed during the life of the handle
};

// Null on failure (errno tells why); nothing is logged. With "u" the name that was opened is written
// back into the path; the const char* form refuses "u" because it cannot report the name.
BufferedFile* file_open(const char* path, const char* mode);
BufferedFile* file_open(std::string& path, const char* mode);
// 0, or 1 when writing out pending data, an earlier write-out or closing the handle failed.
int file_close(BufferedFile* file);

// Items are counted as C streams count them: size x count bytes move, whole items are returned.
size_t file_read(void* buffer, size_t size, size_t count, BufferedFile* file);
size_t file_write(const void* buffer, size_t size, size_t count, BufferedFile* file);
// Byte 0..255, or -1 at end of file or on error.
int file_getc(BufferedFile* file);
// The byte, or -1 when it could not be written.
int file_putc(int byte, BufferedFile* file);
// One level; returns the character, or -2 for an unbuffered file. After file_ungetc(-1) the next read
// reports end of file once.
int file_ungetc(int character, BufferedFile* file);

// whence 0 start, 1 current, 2 end. Returns the new handle position, 0 when the target lay inside the
// read buffer (so never use the result as a position), -1 on failure. Clears the end-of-file flag.
int64_t file_seek(BufferedFile* file, int64_t offset, int whence);
int64_t file_tell(BufferedFile* file);
// 0, or -1 when the write-out failed (the data stay pending).
int file_flush(BufferedFile* file);
// file_flush and then fsync: 0, or -1.
int file_sync(BufferedFile* file);
// 1 at the end of the file (end-of-file flag set, or the logical position at or past the size).
int file_at_end(BufferedFile* file);
// Set the end of the file at offset: 0 on success, 1 on failure. Meant for unbuffered files.
int file_truncate(BufferedFile* file, int64_t offset);
int64_t file_size(BufferedFile* file);

// Reads a line into buffer, which holds size bytes: at most size - 1 characters and the NUL. A line
// ends at LF, CR LF (stored as LF), a lone CR or NUL, the end character kept; a longer line comes
// back in pieces of size - 1. Null at end of file (and for a buffer of less than 2 bytes).
char* file_read_line(char* buffer, size_t size, BufferedFile* file);
// The same with one trailing CR or LF removed.
char* file_read_line_trimmed(char* buffer, size_t size, BufferedFile* file);
// For a buffer that is an array, its size is taken from its type.
template <size_t N> char* file_read_line(char (&buffer)[N], BufferedFile* file) {
    return file_read_line(buffer, N, file);
}
template <size_t N> char* file_read_line_trimmed(char (&buffer)[N], BufferedFile* file) {
    return file_read_line_trimmed(buffer, N, file);
}
// The next n bits (1..32), most significant first; -1 at end of file; 0 for an unbuffered file.
int64_t file_read_bits(BufferedFile* file, int n);

// 1 when the whole formatted text was written, else 0. Output of any length.
int file_printf(BufferedFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
int file_vprintf(BufferedFile* file, const char* format, va_list args);

// Open-file-description locks, so two handles of one process conflict as well: 0, or -1 when refused.
// A writable handle takes a write lock, a read-only one a read lock. A length of 0 locks nothing.
int file_lock_range(BufferedFile* file, uint64_t offset, uint64_t length);
int file_unlock_range(BufferedFile* file, uint64_t offset, uint64_t length);
// The same lock, waiting while another handle holds a conflicting one (holders keep it for a single
// read or write of a few records).
int file_lock_range_wait(BufferedFile* file, uint64_t offset, uint64_t length);

// 1 when the file moved, 0 otherwise. Fails when the target (or a case variant of it) exists and
// across file systems (EXDEV).
int file_rename(const char* old_path, const char* new_path);
// Atomic replace: rename source over target, replacing an existing target (or its case variant).
// 1 on success.
int file_replace(const char* source, const char* target);
// Rewrite a file safely: write data into temp (a left-over of that name is removed first), fsync,
// rename over path, fsync the directory. The new file gets mode (-1: 0600 for the files that hold
// secrets, else the default 0666 less the umask). 1 on success; on failure the old file stays and temp
// is removed.
int file_replace_contents(const char* path, const char* temp, const void* data, size_t size, int mode = -1);
// The two steps of it, for files that must be replaced together: the synced temporary file (removed
// on failure), then its rename over path. 1 on success.
int file_write_temp(const char* path, const char* temp, const void* data, size_t size, int mode = -1);
int file_commit_temp(const char* temp, const char* path);
// Rename without replacing; while the name is taken, on through the names of mode "u" (the name
// that was taken is written back into destination). 1 moved, 0 failed.
int file_rename_unique(const char* source, std::string& destination);
// Rename (on to a free name when the name is taken), else copy into a temporary file of the target's
// directory, sync it and give it a free name (written back into destination), and delete the
// source. 1 moved; 0 failed (source kept, no partial copy left); 2 copied but the source could not
// be deleted (errno tells why; the copy stays).
int file_move_or_copy(const char* source, std::string& destination);
// Delete a file found by its name or a case variant: 1 when deleted. A "wc:\" path is deleted in the
// WinServer store; renames and file times there are refused (0).
int file_delete(const char* path);
// fsync of the directory that holds path, so that a file just created or renamed there stays after a
// crash.
void file_sync_parent(const char* path);

// Set the last-write time from a local DOS date and time; nothing when both are 0. 1 on success.
int file_set_dos_time(const char* path, uint16_t dos_date, uint16_t dos_time);
// The same from a calendar time (rounded through DOS time); a time of 0 does nothing.
int file_set_time(const char* path, time_t t);

// Rewrites the name part: at most 8 characters before the first ".", ":*<>\/" made "_", then the
// text from the last "." while the name stays within 12 characters.
void make_dos_safe_name(std::string& path);

// --- Helpers on top of the layer ---
// How configured paths are expanded for file_exists and make_temp_name. The default maps "\" to "/"
// and replaces <NAME> by the environment variable NAME (an undefined one by nothing, a "<" without a
// later ">" is dropped); the configuration installs its expand_path, which applies the drive map
// first. 0 when the result does not fit size bytes (the path is left unchanged).
using PathExpander = int (*)(char* path, size_t size);
void file_set_path_expander(PathExpander expander);
int file_expand_path(char* path, size_t size);
int path_expand_variables(char* path, size_t size);

// 1 when at least one entry matches (directories count). The path is expanded by file_expand_path first
// (drive map, "\" to "/", <NAME> variables) and may hold "*" and "?" in its name part. The string
// form writes the expanded path back; the char* form leaves the caller's text alone.
int file_exists(std::string& path);
int file_exists(const char* path);
// Size and last write (seconds since 1970) of a file, found as file_open finds it ("wc:\" paths by the
// WinServer store's search): 1, or 0 when there is no such file.
int file_info(const char* path, uint64_t* size, int64_t* mtime);
// 1 after creating the file or cutting an existing one to zero length; 0 when it cannot be opened. A
// "wc:\" path is only cut: 0 when the store holds no such file.
int file_create_empty(const char* path);

// Copy n bytes, or everything that is left, between open files in pieces of 8192 bytes, stopping
// early when a read brings nothing. A short write (full disk) is fatal: main message 387 is logged
// and the program ends with exit code 255.
int file_copy_n(BufferedFile* source, BufferedFile* destination, uint64_t n);
int file_copy_rest(BufferedFile* source, BufferedFile* destination);

// Deletes every file matching the formatted pattern ("*" and "?" in the name part), each by the name
// the directory search returned. Returns the number deleted.
int delete_files_matching(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A free temporary name "%s%x.tvt" (directory + counter), expanded and created empty with exclusive
// creation so no other thread or process gets it. Returns the counter value used, or -1 when the file
// cannot be created (for a reason other than the name being taken).
int64_t make_temp_name(std::string& name, const char* directory);
// The same for a file that will hold someone's data: made 0600 from the start, so no other user can
// open it, not even while it is still empty.
int64_t make_private_temp_name(std::string& name, const char* directory);
// The next value of the process-wide sequence counter shared with make_temp_name.
uint32_t next_sequence();

// The next line (at most 511 characters, line end kept) as a new string the caller frees with
// free(); an empty string at end of file; null only when memory runs out.
char* file_read_line_dup(BufferedFile* file);

// The whole file, found as file_open finds it ("wc:\" paths in the WinServer store): 1, or 0 when
// it cannot be opened (out is then left empty).
int file_read_all(const char* path, std::vector<uint8_t>* out);
int file_read_all(const char* path, std::string* out);
// Opens through the file layer (so case variants and "wc:\" paths are found), then takes a
// close-on-exec descriptor of our own for direct reads; st, when given, receives its fstat. The
// descriptor, or -1.
int file_open_descriptor(const char* path, const char* mode, struct stat* st);

// A directory with its separator at the end: "/" added unless it ends with "/" or "\" already ("\"
// for a "wc:\" path); an empty text stays empty (the current directory).
std::string path_with_separator(std::string dir);
// dir and name with one separator between them; name alone when dir is empty.
std::string path_join(const std::string& dir, const std::string& name);
