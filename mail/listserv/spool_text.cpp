// Spool texts in SMTP form, and returned mail with its original attached.
#include "mail/listserv/spool_text.h"

#include "core/file/file.h"
#include "core/os/os.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

// One pass over a text: lines found at LF (a CR right before it belongs to the line end), written
// with the line ends and the stuffing of the output form.
struct LineWriter {
    // The writer borrows the file and leaves it open; closing it is up to the caller.
    BufferedFile* out;
    bool source_smtp;
    bool plain_out; // LF line ends, no stuffing
    // Output gathers here across calls of put() and reaches the file in flush(), so a failed write
    // may show up only in the result of finish().
    std::string buf;
    // Two flags are needed because a dropped source dot ends raw_start but not out_start: the
    // character after it is still the first one written.
    bool raw_start = true; // at the start of a source line
    bool out_start = true; // nothing of this line written yet
    bool cr = false;       // a CR waits to see whether LF follows
    // Stays false after one short write, although later writes are still tried.
    bool ok = true;

    LineWriter(BufferedFile* file, bool smtp_source, bool plain) : out(file), source_smtp(smtp_source), plain_out(plain) {}
    void flush() {
        if (!buf.empty() && file_write(buf.data(), 1, buf.size(), out) != buf.size()) ok = false;
        buf.clear();
    }
    void end_line() {
        buf += plain_out ? "\n" : "\r\n";
        raw_start = out_start = true;
    }
    // Takes one character that is not part of a line end. From an SMTP source "..a" loses its
    // first dot, the second is then the first character written and is doubled, so "..a" comes out
    // again; with plain_out it comes out as ".a".
    void text(char c) {
        if (raw_start) {
            raw_start = false;
            if (source_smtp && c == '.') return;
        }
        if (out_start) {
            out_start = false;
            if (!plain_out && c == '.') buf += '.';
        }
        buf += c;
    }
    // All state lives in the members, so a block may end anywhere, even between a CR and its LF.
    void put(const char* data, size_t size) {
        for (size_t i = 0; i < size; i++) {
            char c = data[i];
            if (cr) {
                cr = false;
                if (c == '\n') {
                    end_line();
                    continue;
                }
                // The held CR was text. It goes through text() and so counts as the first
                // character of its line: in "\r.\n" the dot is not doubled. The current character
                // is then tested as usual, so in "\r\r\n" the second CR still joins the LF.
                text('\r');
            }
            if (c == '\r')
                cr = true;
            else if (c == '\n')
                end_line();
            else
                text(c);
        }
        // Tested once per call and not per character, so the buffer can grow past this limit by
        // the output of one block.
        if (buf.size() >= 16384) flush();
    }
    int finish() {
        // A CR held at the end counts as a line end: "a\r" gives "a\r\n". Empty input leaves
        // raw_start set and writes nothing.
        if (cr || !raw_start) end_line();
        cr = false;
        flush();
        return ok ? 1 : 0;
    }
};

// Reads from the current position of source to its end; rewinding is left to the caller.
int copy_lines(BufferedFile* source, BufferedFile* out, int source_form, bool plain_out) {
    if (!source || !out) return 0;
    LineWriter w(out, source_form == SPOOL_SOURCE_SMTP, plain_out);
    char block[8192];
    size_t n;
    // One writer serves all blocks, so a line longer than a block is joined again without a break.
    while ((n = file_read(block, 1, sizeof block, source)) > 0)
        w.put(block, n);
    return w.finish();
}

// Fixed English names, since those of strftime follow the locale. The order matches tm_wday and
// tm_mon, which count from 0.
const char* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

// Each call is a complete pass, so an unfinished line gets its CR LF here and cannot be continued
// by a second call.
int spool_text_write(BufferedFile* out, const char* text, size_t size) {
    if (!out) return 0;
    LineWriter w(out, false, false);
    w.put(text, size);
    return w.finish();
}

int spool_text_write(BufferedFile* out, const std::string& text) {
    return spool_text_write(out, text.data(), text.size());
}

// Formats the whole text before writing it, so dots and line ends that come from the arguments are
// treated like those of the format.
int spool_text_printf(BufferedFile* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring call uses up its argument list, so it gets a copy and args stays fresh for the
    // second call.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        // One more byte for the NUL that vsnprintf writes; the second resize cuts it off.
        text.resize(size_t(n) + 1);
        vsnprintf(text.data(), text.size(), format, args);
        text.resize(size_t(n));
    }
    va_end(args);
    if (n < 0) return 0;
    return spool_text_write(out, text);
}

int spool_text_copy(BufferedFile* source, BufferedFile* out, int source_form) {
    return copy_lines(source, out, source_form, false);
}

int spool_text_copy_plain(BufferedFile* source, BufferedFile* out, int source_form) {
    return copy_lines(source, out, source_form, true);
}

std::string spool_text_path(const char* spool_dir, uint32_t id, const char* extension) {
    char name[32];
    snprintf(name, sizeof name, "%x.%s", id, extension);
    return path_join(spool_dir ? spool_dir : "", name);
}

std::string spool_address_suffix(const char* domain) {
    if (!domain) domain = "";
    if (domain[0] == '@' || domain[0] == '!' || domain[0] == '%') return domain;
    return std::string("@") + domain;
}

std::string spool_date_text(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first so that the divisions work on a positive number: -12600 becomes
    // 12600, 3 hours and 30 minutes, printed as "-0330".
    if (off < 0) off = -off;
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", day_names[tm.tm_wday % 7],
             tm.tm_mday, month_names[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             sign, off / 3600, off % 3600 / 60);
    return text;
}

int write_date_and_message_id(BufferedFile* file, uint32_t id, const char* suffix) {
    // Read once, so both lines carry the same second. The id is printed in decimal here but in hex
    // in the file name: 0x1f gives 31 and "1f.msg".
    time_t now = clock_now();
    return spool_text_printf(file, "Date: %s\r\nMessage-Id: <%lld.%u.%d.tavsmtp%s>\r\n", spool_date_text(now).c_str(),
                             (long long)now, id, int(gettid() & 0x3FF), suffix ? suffix : "");
}

uint32_t mail_return_with_original(const char* recipient, const char* sender_name, const char* domain,
                                   const char* subject, std::string* separator, std::string* closing,
                                   BufferedFile** file, const char* spool_dir, SpoolIdCallback next_id) {
    // Cleared before anything can fail, so the caller finds null after each return of 0 and an
    // open file, now its own, after success.
    if (file) *file = nullptr;
    if (!next_id || !file) return 0;
    uint32_t id = next_id(spool_dir);
    if (!id) return 0;
    std::string path = spool_text_path(spool_dir, id, "msg");
    // This mode refuses a path that exists, so an id already in use gives 0 and the other text
    // stays as it was.
    BufferedFile* f = file_open(path.c_str(), "n+bCs");
    if (!f) return 0;
    std::string suffix = spool_address_suffix(domain);
    char boundary[64];
    snprintf(boundary, sizeof boundary, "%lld.%d.%x", (long long)clock_now(), int(gettid() & 0x3FF), id);
    bool ok = write_date_and_message_id(f, id, suffix.c_str()) &&
              spool_text_printf(f,
                                "From: %s%s\r\nTo: %s\r\nSubject: %s\r\nAuto-Submitted: auto-replied\r\n"
                                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"%s\"\r\n\r\n"
                                "--%s\r\nContent-Type: text/plain\r\n\r\n",
                                sender_name ? sender_name : "", suffix.c_str(), recipient ? recipient : "",
                                subject ? subject : "", boundary, boundary);
    if (!ok) {
        // Closed and then deleted, so a half-written head does not stay in the spool directory.
        file_close(f);
        file_delete(path.c_str());
        return 0;
    }
    // The empty line ends the part's head: the original's own header follows it.
    if (separator) *separator = std::string("--") + boundary + "\r\nContent-Type: message/rfc822\r\n\r\n";
    // Without a line end, because mail_copy_with_trailer() adds it.
    if (closing) *closing = std::string("--") + boundary + "--";
    *file = f;
    return id;
}

int mail_copy_with_trailer(BufferedFile* source, BufferedFile* destination, const std::string& closing,
                           int source_form) {
    if (!destination) return 0;
    // The copy ends its last line, so the closing that follows starts at the beginning of a line,
    // as a boundary must.
    bool ok = source && file_seek(source, 0, 0) >= 0 && spool_text_copy(source, destination, source_form);
    // The call stands before "&& ok" so that the closing is written even when the copy failed.
    ok = spool_text_printf(destination, "%s\r\n", closing.c_str()) && ok;
    // The close comes first in the condition: destination is closed whatever happened before, and
    // a failed close makes the result 0.
    return file_close(destination) == 0 && ok ? 1 : 0;
}
