// The intake threads: UUCP "rmail" jobs of the UUCP spool, "*.wrk" jobs of a KA9Q-style mail program
// and parked "r*.dlv" pairs, each made a spool pair of the SMTP spool directory and queued.
//
// Mail from UUCP peers may go to any recipient, remote ones too: uucico has checked the peer.
#include "mail/delivery/delivery.h"

#include "core/file/file.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mail/smtpd/smtpd.h"
#include "mail/store/queue.h"
#include "mail/users/users.h"
#include "run/runstate.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

// An exclusive open of a command file is tried this long before the job waits for the next pass.
const int EXCLUSIVE_WAIT_MS = 60000;

// The domain that completes addresses lacking one; empty when there are no settings or no local
// domains.
std::string first_local_domain() {
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    return smtp && !smtp->local_domains.empty() ? smtp->local_domains[0] : std::string();
}

std::string smtp_spool_dir() {
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    return smtp ? std::string(smtp->record.spool_dir()) : std::string();
}

// The names matching pattern in dir, sorted (a directory lists in no fixed order).
std::vector<std::string> names_matching(const std::string& dir, const char* pattern) {
    // The whole list is gathered before the caller handles any name, so deleting or renaming files
    // during a pass can't disturb the search. The pattern is joined straight onto dir, which must
    // therefore end in a separator.
    std::vector<std::string> names;
    FindRecord r;
    for (int more = find_first((dir + pattern).c_str(), 0xA7, &r); more == 0; more = find_next(&r))
        if (!(r.attributes & 0x10)) names.push_back(r.name);
    find_close(&r);
    std::sort(names.begin(), names.end());
    return names;
}

// A name another program gave us: a plain file of its directory, nothing outside it.
bool plain_name(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
        return false;
    // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and be
    // refused as control characters. Spaces are refused too.
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7F) return false;
    return true;
}

// Cuts at each newline and drops one carriage return before it. "a\n" gives one line, "a\n\n"
// gives "a" and an empty line, and text without a final newline still yields its last line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            at++;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            end++;
        // Trailing blanks leave end equal to at, so they add no empty word.
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Success means written in full, synced and closed without error. After any failure past the open
// the file is deleted, so no half-written one stays behind.
bool write_new(const std::string& path, const std::string& data) {
    BufferedFile* f = file_open(path.c_str(), "nw");
    if (!f) return false;
    bool ok = file_write(data.data(), 1, data.size(), f) == data.size() && file_sync(f) == 0;
    if (file_close(f) != 0) ok = false;
    if (!ok) file_delete(path.c_str());
    return ok;
}

// A new spool pair from a text in SMTP form and an envelope, queued: its id, 0 when it was not made.
uint32_t queue_pair(const std::string& text, const std::string& sender, const std::vector<std::string>& recipients) {
    std::string dir = smtp_spool_dir();
    if (dir.empty() || recipients.empty()) return 0;
    std::string envelope = sender + "\n";
    for (const std::string& r : recipients) {
        // The envelope holds one address per line, sender first, so a line break inside a
        // recipient would turn into a further recipient. One such address refuses the whole
        // message.
        if (r.find_first_of("\r\n") != std::string::npos) return 0;
        envelope += r + "\n";
    }
    uint32_t id = spool_unique_id(dir.c_str());
    std::string msg = spool_pair_path(dir.c_str(), id, "msg"), dlv = spool_pair_path(dir.c_str(), id, "dlv");
    // The text is written before the envelope, so an envelope never stands without its text. If
    // the envelope fails, the text is removed again.
    if (!write_new(msg, text)) return 0;
    if (!write_new(dlv, envelope)) {
        file_delete(msg.c_str());
        return 0;
    }
    // Both files are complete by now; syncing the directory makes their names durable before the
    // id is handed to the queue.
    file_sync_parent(msg.c_str());
    delivery_state_track(id);
    return id;
}

// Opens a file exclusively, trying again every second up to the bound; null when it stays busy.
BufferedFile* open_exclusive(const std::string& path, const char* mode) {
    // Tries at 0, 1000 and so on up to 60000 ms, which is 61 opens with 60 waits between them. A
    // stop request ends the wait early and gives null.
    for (int waited = 0;; waited += 1000) {
        BufferedFile* f = file_open(path.c_str(), mode);
        if (f || waited >= EXCLUSIVE_WAIT_MS || stop_request) return f;
        if (wake_wait_for(control_wake(), 1000, [] { return stop_request != 0; })) return nullptr;
    }
}

// One "S" line of a UUCP command file. The line index lets the pass leave out exactly the finished
// lines when it writes the command file back.
struct Transfer {
    size_t line; // in the command file
    std::string source, destination;
    bool done = false;
};

} // namespace

// Turns text with LF or CRLF line ends into SMTP form: every line ends in CRLF and a leading dot
// is doubled, since a lone dot would end the message in SMTP. ".a\nb" becomes "..a\r\nb\r\n", so
// an unfinished last line is completed too.
std::string spool_text_from_lines(const uint8_t* text, size_t size) {
    std::string out;
    out.reserve(size + size / 32 + 2);
    size_t i = 0;
    while (i < size) {
        size_t e = i;
        while (e < size && text[e] != '\n')
            e++;
        size_t len = e - i;
        if (len && text[i + len - 1] == '\r') len--;
        if (len && text[i] == '.') out += '.';
        out.append(reinterpret_cast<const char*>(text + i), len);
        out += "\r\n";
        i = e + 1;
    }
    return out;
}

// Rewrites a bang path as user and domain. With uucp set, the bang form wins even if the address
// has an at sign, and a bare name gets the domain; without it, both of those stay as they are.
std::string qualify_sender(const char* address, bool uucp, const char* domain) {
    std::string a = address ? address : "";
    std::string d = domain ? domain : "";
    // The split is at the first bang only, so "a!b!bob" has host "a" and user "b!bob".
    size_t bang = a.find('!');
    bool bang_form = bang != std::string::npos && (uucp || a.find('@') == std::string::npos);
    if (bang_form) {
        std::string host = a.substr(0, bang), user = a.substr(bang + 1);
        size_t same = 0;
        while (same < host.size() && same < d.size() && tolower((unsigned char)host[same]) == tolower((unsigned char)d[same]))
            same++;
        // The host is ours when all of it matches the start of the domain, ignoring case. With
        // domain "sun.example.org", "sun!bob" matches three characters and the next one is a dot,
        // so bob is placed at "sun.example.org". "moon!bob" matches none and bob is placed at
        // "moon.sun.example.org". "su!bob" also fails, as "n" follows the match.
        bool ours = same > 0 && same == host.size() &&
                    (host.find('.') != std::string::npos || same == d.size() || d[same] == '.');
        return ours ? user + "@" + d : user + "@" + host + "." + d;
    }
    if (uucp && a.find('@') == std::string::npos) return a + "@" + d;
    return a;
}

// The data file must open with a "From " line, whose first word is the sender; that line is not
// passed on. Returns 0 once the pair is queued and -1 otherwise. The data file itself is left for
// the caller to delete.
int rmail_to_queue(const char* data_file, const char* const* recipients, int count) {
    std::string data;
    if (!file_read_all(data_file, &data)) return -1;
    size_t nl = data.find('\n');
    std::string first = data.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.compare(0, 5, "From ") != 0) return -1;
    std::vector<std::string> words = words_of(first.substr(5));
    if (words.empty()) return -1;
    // The sender becomes the first line of the envelope, so control characters in it refuse the
    // job.
    for (unsigned char c : words[0])
        if (c < 0x20 || c == 0x7F) return -1;
    std::string sender = qualify_sender(words[0].c_str(), true, first_local_domain().c_str());
    std::vector<std::string> to;
    for (int i = 0; i < count; i++)
        if (recipients[i] && *recipients[i]) to.push_back(recipients[i]);
    // With no newline the "From " line is all there is, and the message text is empty.
    size_t body = nl == std::string::npos ? data.size() : nl + 1;
    std::string text = spool_text_from_lines(reinterpret_cast<const uint8_t*>(data.data()) + body, data.size() - body);
    return queue_pair(text, sender, to) ? 0 : -1;
}

// Each command file names transfers: data files (D) and execute files (X). An execute file with
// rmail commands is paired with the data file its "I" line names, the two become one queued
// message, and then the files and their lines in the command file go. Returns the number of
// messages queued.
int uucp_intake_pass() {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    std::string spool_dir = smtp_spool_dir();
    if (!store || !store->uucp_spool()[0] || spool_dir.empty()) return 0;
    std::string dir = path_with_separator(store->uucp_spool());
    int queued = 0;
    for (const std::string& name : names_matching(dir, store->uucp_scheme() == 1 ? "C.*" : "*.cmd")) {
        // A stop is honoured between jobs, so one already begun is carried through to its command
        // file.
        if (stop_request) break;
        std::string command_path = dir + name;
        std::string command;
        if (!file_read_all(command_path.c_str(), &command)) continue;
        std::vector<std::string> lines = split_lines(command);
        std::vector<Transfer> data, execute;
        // Reading ends at the first line that doesn't begin with "S"; the lines after it are kept
        // when the file is written back.
        for (size_t i = 0; i < lines.size() && !lines[i].empty() && lines[i][0] == 'S'; i++) {
            std::vector<std::string> w = words_of(lines[i]);
            if (w.size() < 3 || w[0] != "S") continue;
            // This name is joined to the spool directory, then read and later deleted, so it must
            // not lead outside that directory.
            if (!plain_name(w[1])) {
                smtp_log(SMTP_LOG_FAILURE, delivery_message(49), name.c_str(), lines[i].c_str());
                continue;
            }
            Transfer t{i, w[1], w[2]};
            if (w[2][0] == 'D' || w[2][0] == 'd') data.push_back(t);
            else if (w[2][0] == 'X' || w[2][0] == 'x') execute.push_back(t);
        }
        bool changed = false;
        for (Transfer& x : execute) {
            std::string execute_path = dir + x.source;
            BufferedFile* xf = file_open(execute_path.c_str(), "rbCssb");
            if (!xf) continue;
            std::string body;
            {
                char piece[4096];
                size_t n;
                while ((n = file_read(piece, 1, sizeof piece, xf)) > 0)
                    body.append(piece, n);
            }
            std::string kept_lines, input;
            std::vector<std::string> recipients;
            bool other = false;
            for (const std::string& l : split_lines(body)) {
                if (l.compare(0, 8, "C rmail ") == 0) {
                    std::vector<std::string> w = words_of(l.substr(8));
                    if (!w.empty()) recipients.push_back(w[0]); // the first recipient of a line only
                    continue;
                }
                // Everything but the rmail lines is collected, in order, for the case that the
                // execute file has other commands to keep.
                kept_lines += l + "\n";
                if (l.size() > 1 && l[0] == 'I' && (l[1] == ' ' || l[1] == '\t')) {
                    // A later "I" line replaces an earlier one.
                    std::vector<std::string> w = words_of(l.substr(1));
                    if (!w.empty()) input = w[0];
                } else if (!l.empty() && l[0] == 'C') {
                    other = true;
                }
            }
            Transfer* d = nullptr;
            // The data file is found by its destination name, as that is what the execute file
            // calls it. A data file already used is not matched again, and a missing "I" line
            // leaves input empty, which matches none.
            for (Transfer& t : data)
                if (!t.done && strcasecmp(t.destination.c_str(), input.c_str()) == 0) d = &t;
            bool queued_it = false;
            if (!recipients.empty() && d) {
                std::vector<const char*> r;
                for (const std::string& s : recipients)
                    r.push_back(s.c_str());
                queued_it = rmail_to_queue((dir + d->source).c_str(), r.data(), int(r.size())) == 0;
                if (!queued_it) smtp_log(SMTP_LOG_FAILURE, delivery_message(49), name.c_str(), d->source.c_str());
            }
            file_close(xf);
            // Nothing has been deleted yet, so a job that could not be queued stays whole for the
            // next pass.
            if (!queued_it) continue;
            queued++;
            // The other commands of the execute file stay in a copy of it without the rmail lines.
            std::string work;
            bool work_made = false;
            if (other && make_temp_name(work, spool_dir.c_str()) >= 0) {
                work_made = file_replace_contents(work.c_str(), (work + ".tmp").c_str(), kept_lines.data(),
                                                  kept_lines.size()) == 1;
                if (!work_made) file_delete(work.c_str());
            }
            file_delete(execute_path.c_str());
            if (work_made && !file_move_or_copy(work.c_str(), execute_path)) file_delete(work.c_str());
            file_delete((dir + d->source).c_str());
            // Marks both transfers, so that their two "S" lines are dropped below.
            d->done = x.done = changed = true;
        }
        if (!changed) continue;
        std::string rest;
        for (size_t i = 0; i < lines.size(); i++) {
            bool done = false;
            for (const Transfer& t : data)
                done = done || (t.done && t.line == i);
            for (const Transfer& t : execute)
                done = done || (t.done && t.line == i);
            // A final empty line is dropped as well. Otherwise a job whose transfers are all done
            // would leave "\n" instead of nothing, and the command file would not be deleted.
            if (!done && !(i + 1 == lines.size() && lines[i].empty())) rest += lines[i] + "\n";
        }
        BufferedFile* cf = open_exclusive(command_path, "cwbCssb");
        if (!cf) continue; // the next pass finds the done transfers' files gone and the job the same
        file_write(rest.data(), 1, rest.size(), cf);
        file_close(cf);
        if (rest.empty()) file_delete(command_path.c_str());
    }
    return queued;
}

// Takes each "*.wrk" envelope that has a ".txt" file of the same base name. Returns how many were
// queued.
int wrk_intake_pass() {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    if (!store || !store->ka9q_outgoing()[0]) return 0;
    std::string dir = path_with_separator(store->ka9q_outgoing());
    std::string domain = first_local_domain();
    int queued = 0;
    for (const std::string& name : names_matching(dir, "*.wrk")) {
        if (stop_request) break;
        std::string base = name.substr(0, name.size() - 4);
        std::string wrk = dir + name, txt = dir + base + ".txt";
        std::string envelope, text;
        // If either file is absent or can't be read, the job is left untouched for a later pass.
        if (!file_exists(txt.c_str()) || !file_read_all(wrk.c_str(), &envelope) || !file_read_all(txt.c_str(), &text))
            continue;
        std::vector<std::string> lines = split_lines(envelope);
        std::string sender;
        std::vector<std::string> recipients;
        // The first line is skipped, the second is the sender and each further non-empty line is a
        // recipient. Five lines thus give one sender and up to three recipients.
        for (size_t i = 1; i < lines.size(); i++) {
            if (lines[i].empty()) continue;
            std::string a = qualify_sender(lines[i].c_str(), false, domain.c_str());
            if (i == 1) sender = a;
            else recipients.push_back(a);
        }
        std::string spool = spool_text_from_lines(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // This also fails when the envelope names no recipient. The job's files stay, so it is
        // tried and logged again on the next pass.
        if (!queue_pair(spool, sender, recipients)) {
            smtp_log(SMTP_LOG_FAILURE, delivery_message(50), name.c_str());
            continue;
        }
        // The envelope goes first because the pass searches for "*.wrk": if the work is cut short
        // here, the leftover text alone is not queued a second time.
        file_delete(wrk.c_str());
        file_delete(txt.c_str());
        queued++;
    }
    return queued;
}

// Gives each parked pair a fresh id by renaming its two files, so the text is neither copied nor
// changed. Returns the number of pairs queued.
int redelivery_pass() {
    std::string spool_dir = smtp_spool_dir();
    if (spool_dir.empty()) return 0;
    std::string dir = path_with_separator(spool_dir);
    int queued = 0;
    for (const std::string& name : names_matching(dir, "r*.dlv")) {
        if (stop_request) break;
        std::string base = name.substr(0, name.size() - 4);
        std::string dlv = dir + name, msg = dir + base + ".msg";
        if (!file_exists(msg.c_str())) continue; // an envelope without its text stays alone
        uint32_t id = spool_unique_id(spool_dir.c_str());
        std::string new_msg = spool_pair_path(spool_dir.c_str(), id, "msg");
        std::string new_dlv = spool_pair_path(spool_dir.c_str(), id, "dlv");
        // The text moves first, so an envelope under the new id always has its text beside it.
        if (!file_rename(msg.c_str(), new_msg.c_str())) continue;
        if (!file_rename(dlv.c_str(), new_dlv.c_str())) {
            // The text gets its parked name back, so that the pair is whole again for the next
            // pass.
            file_rename(new_msg.c_str(), msg.c_str());
            continue;
        }
        file_sync_parent(new_msg.c_str());
        smtp_log(SMTP_LOG_REFUSED, delivery_message(51), name.c_str(), (unsigned long)id);
        // The id is handed over only after both renames have succeeded and the directory is
        // synced.
        delivery_state_track(id);
        queued++;
    }
    return queued;
}

// Makes a single pass and ends, dropping the count; a further pass needs a new start of the
// thread.
void uucp_intake_thread(void*) {
    uucp_intake_pass();
}

void wrk_intake_thread(void*) {
    wrk_intake_pass();
}

void redelivery_thread(void*) {
    redelivery_pass();
}
