// Members on file, the messages the list server sends on its own (confirmation requests, notices),
// and the daily re-confirmation pass.
#include "mail/listserv/listserv.h"
#include "mail/listserv/listserv_internal.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/crypto/crc32.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/os/os.h"

#include <cstring>
#include <set>
#include <strings.h>
#include <sys/random.h>

namespace {

// Used as the length of the lock. It reaches far beyond any real end of file, so the bytes an
// append adds are covered as well, and it still fits a signed 64-bit offset.
const uint64_t WHOLE_FILE = uint64_t(1) << 62;

// A short read counts as failure, so a caller never works on a half-filled field.
bool read_at(BufferedFile* f, uint64_t at, void* data, size_t size) {
    return file_seek(f, int64_t(at), 0) >= 0 && file_read(data, 1, size, f) == size;
}
// The flush hands the bytes to the system and brings a write error out here. It does not force
// them to disk: where order on disk matters, the caller adds file_sync.
bool write_at(BufferedFile* f, uint64_t at, const void* data, size_t size) {
    return file_seek(f, int64_t(at), 0) >= 0 && file_write(data, 1, size, f) == size && file_flush(f) == 0;
}

// The text that ends with a NUL at at; false past the end of the file or without a NUL.
bool read_text_at(BufferedFile* f, uint64_t at, uint64_t size, std::string* out) {
    // Emptied first, but on failure it keeps the characters read before the text broke off, so it
    // is meaningful only after true.
    out->clear();
    if (file_seek(f, int64_t(at), 0) < 0) return false;
    for (uint64_t i = at; i < size; i++) {
        int c = file_getc(f);
        if (c < 0) return false;
        if (c == 0) return true;
        out->push_back(char(c));
    }
    return false;
}

// A field of a record in place in the file: the bytes of the field alone, read or written.
template <typename Record>
bool read_field(BufferedFile* f, uint64_t record_at, Record* r, size_t at, size_t size) {
    // The same offset serves the file and the record's bytes. The rest of *r stays as it was, so
    // only the getter of this field may be used afterwards.
    return read_at(f, record_at + at, r->bytes + at, size);
}
// Lets a caller fill a blank record through one setter and store just that field, leaving its
// neighbours on file alone.
template <typename Record>
bool write_field(BufferedFile* f, uint64_t record_at, const Record& r, size_t at, size_t size) {
    return write_at(f, record_at + at, r.bytes + at, size);
}

// The link to the next member: the list's first-member field or a member's next field.
bool write_link(BufferedFile* f, uint64_t at, bool from_list, uint32_t next) {
    // The place of the link differs: at is the offset of the list record when from_list is set,
    // else that of a member record. The blank record only serves to put the number into its
    // on-file form.
    if (from_list) {
        MailingListRecord r;
        r.set_first_member(next);
        return write_field(f, at, r, MailingListRecord::first_member_at, 4);
    }
    ListMemberRecord m;
    m.set_next_member(next);
    return write_field(f, at, m, ListMemberRecord::next_member_at, 4);
}

// Rewrites the two count bytes alone, so options of the list changed on file since it was loaded
// are not overwritten.
bool write_member_count(BufferedFile* f, uint64_t record_at, unsigned count) {
    MailingListRecord r;
    r.set_member_count(count);
    return write_field(f, record_at, r, MailingListRecord::member_count_at, 2);
}

// One member as found on file: where its record starts, where its link leads (0 at the end) and
// the address by which it is looked up.
struct ChainEntry {
    uint32_t offset;
    uint32_t next;
    std::string address;
};

// The chain on file from the list record's first-member field: every entry inside the file, none twice,
// at most as many as the file could hold. False when the chain is broken (what was read stays).
bool read_chain(BufferedFile* f, uint32_t record_offset, uint64_t size, std::vector<ChainEntry>* chain) {
    MailingListRecord head;
    if (!read_field(f, record_offset, &head, MailingListRecord::first_member_at, 4)) return false;
    std::set<uint32_t> seen;
    // Links are file offsets and 0 ends the chain, so an empty list gives an empty chain and true.
    for (uint32_t at = head.first_member(); at;) {
        // Checked before anything is read from at. Offsets below 4 would fall on the head of the
        // file, and the 2 allows for the NULs of an empty name and address. A loop such as 500,
        // 800, 500 stops when 500 cannot be inserted a second time.
        if (at < 4 || uint64_t(at) + LIST_MEMBER_SIZE + 2 > size || !seen.insert(at).second ||
            chain->size() > size / LIST_MEMBER_SIZE)
            return false;
        ListMemberRecord fixed;
        std::string name, address;
        // Both texts follow the fixed part directly, so where the address starts is known only
        // once the name has been read: its length plus one for the NUL.
        if (!read_at(f, at, fixed.bytes, LIST_MEMBER_SIZE) || !read_text_at(f, at + LIST_MEMBER_SIZE, size, &name) ||
            !read_text_at(f, at + LIST_MEMBER_SIZE + name.size() + 1, size, &address))
            return false;
        chain->push_back({at, fixed.next_member(), address});
        at = fixed.next_member();
    }
    return true;
}

} // namespace

// Empty when the path cannot be built, which listserv_update_member treats as failure.
std::string listserv_member_file_path(const MailingList* list) {
    char path[600];
    if (!config_home_path(path, sizeof path, list->entry ? "gateway.tav" : "mailuser.tav")) return "";
    return path;
}

// Mode 0 removes the member, 1 adds it and 2 rewrites its record. Gives 1 when done, 2 when an
// added address is already there and 0 on failure, which includes removing or rewriting an address
// not on file. It works from the chain on file, read under the lock, and mirrors changed links in
// memory, but list->members itself neither grows nor shrinks: that is left to the caller.
int listserv_update_member(MailingList* list, MailingListMember* member, int mode) {
    if (!list || !member || mode < 0 || mode > 2) return 0;
    std::string path = listserv_member_file_path(list);
    BufferedFile* f = path.empty() ? nullptr : file_open(path.c_str(), "+b");
    if (!f) return 0;
    // One lock over the whole file: the other in-place writers of these files take the same.
    if (file_lock_range_wait(f, 0, WHOLE_FILE) != 0) {
        file_close(f);
        return 0;
    }
    bool ok = false, already = false;
    uint64_t size = uint64_t(file_size(f));
    std::vector<ChainEntry> chain;
    const size_t count_end = MailingListRecord::member_count_at + 2;
    // The record must lie inside the file before its fields are used. With a broken chain nothing
    // is changed, since a link written into it could cut off further members.
    bool whole = size > list->record_offset + count_end && read_chain(f, list->record_offset, size, &chain);
    // The chain's size stands for "not found". Addresses are compared without regard to case, so
    // A@b and a@B are the same member.
    size_t found = chain.size();
    for (size_t i = 0; i < chain.size(); i++)
        if (strcasecmp(chain[i].address.c_str(), member->text2.c_str()) == 0) {
            found = i;
            break;
        }
    // The count is taken from the file under the lock, not from the loaded list, which another
    // writer may have left behind.
    MailingListRecord on_file;
    bool count_read = read_field(f, list->record_offset, &on_file, MailingListRecord::member_count_at, 2);
    unsigned count = on_file.member_count();
    if (!whole || !count_read) {
        ok = false;
    } else if (mode == 2) {
        // The next field stays as it is on file: the chain may have changed since the list was read.
        if (found < chain.size()) {
            member->set_next_member(chain[found].next);
            // Only the fixed bytes behind the link are written. The name and address after them
            // have no fixed length and stay as they are, so the record never changes size.
            const size_t after_next = ListMemberRecord::next_member_at + 4;
            ok = write_field(f, chain[found].offset, *member, after_next, LIST_MEMBER_SIZE - after_next);
        }
    } else if (mode == 1) {
        if (found < chain.size()) {
            already = true;
        } else {
            // The entry first, on disk, then the link to it, then the count.
            uint32_t at = uint32_t(size);
            // A copy, so that the caller's member keeps its old link if a write fails.
            ListMemberRecord last;
            memcpy(last.bytes, member->bytes, LIST_MEMBER_SIZE);
            last.set_next_member(0);
            std::vector<uint8_t> image(last.bytes, last.bytes + LIST_MEMBER_SIZE);
            image.push_back(0); // the name of members the list server adds is empty
            image.insert(image.end(), member->text2.begin(), member->text2.end());
            image.push_back(0);
            // The new entry hangs on the last member, or on the list record if there is none. With
            // members at 500 and 800 in a file of 1000 bytes, the entry goes to 1000 and the link
            // at 800 becomes 1000.
            uint64_t link_at = chain.empty() ? list->record_offset : chain.back().offset;
            // Links have 32 bits, hence the limit on size. The syncs keep the order on disk: an
            // interruption after the first leaves unlinked bytes that no reader follows, and after
            // the second a count that is one too low, but never a link to an entry not yet
            // written.
            ok = size < 0xFFFFFFF0u && write_at(f, at, image.data(), image.size()) && file_sync(f) == 0 &&
                 write_link(f, link_at, chain.empty(), at) && file_sync(f) == 0 &&
                 write_member_count(f, list->record_offset, count + 1);
            if (ok) {
                member->set_next_member(0);
                if (chain.empty())
                    list->set_first_member(at);
                else
                    for (MailingListMember& m : list->members)
                        if (strcasecmp(m.text2.c_str(), chain.back().address.c_str()) == 0) m.set_next_member(at);
            }
        }
    } else {
        if (found < chain.size()) {
            // The member is unlinked by letting its predecessor point past it: in 500, 800, 1000,
            // removing 800 writes 1000 into the record at 500. The record's bytes stay in the
            // file.
            uint64_t link_at = found == 0 ? list->record_offset : chain[found - 1].offset;
            // The count stops at 0 instead of wrapping round to the largest value.
            ok = write_link(f, link_at, found == 0, chain[found].next) && file_sync(f) == 0 &&
                 write_member_count(f, list->record_offset, count ? count - 1 : 0);
            // Memory follows only once the file has changed, so that later work on the loaded list
            // sees the same links.
            if (ok) {
                if (found == 0)
                    list->set_first_member(chain[found].next);
                else
                    for (MailingListMember& m : list->members)
                        if (strcasecmp(m.text2.c_str(), chain[found - 1].address.c_str()) == 0)
                            m.set_next_member(chain[found].next);
            }
        }
    }
    // Rewriting a record (mode 2) leaves the stamp alone, and so does any change to a gateway
    // list, which lives in the other file.
    if (ok && mode != 2 && !list->entry) {
        // The stamp at the head of "mailuser.tav", by which the mail server notices the change.
        uint8_t stamp[4];
        cfg_put32(stamp, uint32_t(clock_now()));
        ok = write_at(f, 0, stamp, 4);
    }
    // The sync stands first so that it runs even after a failure, and it comes before the unlock,
    // so the next holder of the lock finds the change finished. A failed close also turns success
    // into 0.
    ok = file_sync(f) == 0 && ok;
    file_unlock_range(f, 0, WHOLE_FILE);
    ok = file_close(f) == 0 && ok;
    return already ? 2 : ok ? 1 : 0;
}

uint32_t listserv_new_code() {
    uint32_t code = 0;
    // Never 0, which stands for "no code".
    while (code == 0) {
        // A failed or short draw is treated like a 0 and repeated.
        if (getrandom(&code, sizeof code, 0) != sizeof code) code = 0;
        // The mask comes before the loop's test on purpose: a draw of 0x80000000 becomes 0 here
        // and is drawn again.
        code &= 0x7FFFFFFF;
    }
    return code;
}

// Creates the "msg" half and writes its header. The caller adds the body through *file and then
// passes it to spool_write_envelope, which closes it. On failure the result is 0, *file is null
// and no text file is left.
uint32_t listserv_begin_message(const char* recipient, BufferedFile** file, const char* subject, const char* spool_dir,
                                const char* sender_name, const char* domain, SpoolIdCallback next_id) {
    *file = nullptr;
    // An id of 0 means that none could be had, and nothing is created.
    uint32_t id = next_id ? next_id(spool_dir) : 0;
    if (!id) return 0;
    std::string path = spool_text_path(spool_dir, id, "msg");
    BufferedFile* f = file_open(path.c_str(), "n+bCs");
    if (!f) return 0;
    std::string suffix = spool_address_suffix(domain);
    // The empty line that ends the format closes the header, so whatever the caller prints next is
    // body. Auto-Submitted marks the mail as a machine's, which is what listserv_automatic_header
    // looks for.
    if (!write_date_and_message_id(f, id, suffix.c_str()) ||
        !spool_text_printf(f,
                           "From: %s <%s%s>\r\nTo: %s\r\nSubject: %s\r\nAuto-Submitted: auto-generated\r\n"
                           "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n",
                           main_message(MSG_LS_DISPLAY_NAME), sender_name, suffix.c_str(), recipient, subject)) {
        file_close(f);
        file_delete(path.c_str());
        return 0;
    }
    *file = f;
    return id;
}

// Takes over text and closes it in every case, so the caller must not touch it again. The envelope
// is created only after the text has closed without error. Gives 1 when the pair is complete, else
// 0 with both files deleted.
int spool_write_envelope(const char* recipient, MailingList* list, BufferedFile* text, uint32_t id,
                         const char* spool_dir, const char* sender_name, const char* domain, SpoolQueueCallback queue,
                         void* extra) {
    if (!text) return 0;
    std::string text_path = spool_text_path(spool_dir, id, "msg");
    if (file_close(text) != 0) {
        file_delete(text_path.c_str());
        return 0;
    }
    std::string path = spool_text_path(spool_dir, id, "dlv");
    BufferedFile* f = file_open(path.c_str(), "n+bCs");
    // Without a sender name the first line stays empty, the form of an envelope sender to which no
    // bounce goes back.
    std::string sender = sender_name && *sender_name ? sender_name + spool_address_suffix(domain) : "";
    bool ok = f && file_printf(f, "%s\n%s\n", sender.c_str(), recipient);
    // The close is called before the earlier result is looked at, so the file does not stay open
    // after a failed print.
    ok = f && file_close(f) == 0 && ok;
    if (!ok) {
        // No half pair stays for the delivery to trip over.
        if (f) file_delete(path.c_str());
        file_delete(text_path.c_str());
        return 0;
    }
    // Told last, when both files are closed and may be picked up at once.
    if (queue) queue(id, list, extra);
    return 1;
}

namespace {

// The number of requests sent since the last confirmation shares a byte with the member's rights.
uint8_t requests_of(const MailingListMember* m) {
    return uint8_t((m->member_flags() & MEMBER_REQUESTS) >> MEMBER_REQUESTS_SHIFT);
}
// Leaves the rights as they are. Three bits are kept, so 8 would turn into 0; the daily pass goes
// no further than 4.
void set_requests(MailingListMember* m, unsigned n) {
    m->set_member_flags(uint8_t((m->member_flags() & ~MEMBER_REQUESTS) | ((n & 7) << MEMBER_REQUESTS_SHIFT)));
}

} // namespace

// Changes the member in memory only. The caller stores the new code, deadline and count with
// listserv_update_member in mode 2, as the daily pass does.
uint32_t listserv_send_confirm_request(MailingList* list, MailingListMember* member, const char* spool_dir,
                                       const char* server_name, const char* domain, SpoolIdCallback next_id,
                                       SpoolQueueCallback queue) {
    std::string subject = std::string(main_message(MSG_LS_RECONFIRM_SUBJECT)) + " " + listserv_list_description(list);
    BufferedFile* text = nullptr;
    uint32_t id = listserv_begin_message(member->text2.c_str(), &text, subject.c_str(), spool_dir, server_name, domain,
                                         next_id);
    if (!id) return 0;
    uint32_t now = uint32_t(clock_now());
    // The first request makes a new code. Later ones repeat it, so an answer to any of the mails
    // carries the right code, and they move the old deadline on by one period instead of counting
    // from now.
    if (requests_of(member) == 0) {
        member->set_confirm_code(listserv_new_code());
        member->set_confirm_expiry(now + LISTSERV_CODE_SECONDS);
    } else {
        member->set_confirm_expiry(member->confirm_expiry() + LISTSERV_CODE_SECONDS);
    }
    set_requests(member, requests_of(member) + 1u);
    std::string suffix = spool_address_suffix(domain);
    // The mail has to name what the daily pass will really do, so the same option picks the
    // wording here and the action there.
    bool removes = list->list_options2() & LIST2_REMOVE_UNCONFIRMED;
    spool_text_printf(text, main_message(MSG_LS_RECONFIRM_TEXT), listserv_list_name(list).c_str(),
                      unsigned(list->reconfirm_days()), server_name, suffix.c_str(), listserv_list_name(list).c_str(),
                      member->confirm_code(), main_message(removes ? MSG_LS_WILL_BE_REMOVED : MSG_LS_WILL_STOP));
    return spool_write_envelope(member->text2.c_str(), list, text, id, spool_dir, server_name, domain, queue) ? id : 0;
}

// The last mail after unanswered requests, without a code. The owner is told as well, if the list
// has one, but the result speaks for the member's mail alone.
uint32_t listserv_send_member_notice(MailingList* list, MailingListMember* member, const char* spool_dir,
                                     const char* server_name, const char* domain, SpoolIdCallback next_id,
                                     SpoolQueueCallback queue) {
    std::string subject = std::string(main_message(MSG_LS_RECONFIRM_SUBJECT)) + " " + listserv_list_description(list);
    BufferedFile* text = nullptr;
    uint32_t id = listserv_begin_message(member->text2.c_str(), &text, subject.c_str(), spool_dir, server_name, domain,
                                         next_id);
    if (!id) return 0;
    // Takes the count from 3 to 4 in the daily pass, a value at which that pass sends nothing
    // more.
    set_requests(member, requests_of(member) + 1u);
    bool removes = list->list_options2() & LIST2_REMOVE_UNCONFIRMED;
    spool_text_printf(text, main_message(MSG_LS_NOTICE_TEXT), listserv_list_name(list).c_str(),
                      unsigned(list->reconfirm_days()), main_message(removes ? MSG_LS_WILL_BE_REMOVED : MSG_LS_WILL_STOP));
    if (!spool_write_envelope(member->text2.c_str(), list, text, id, spool_dir, server_name, domain, queue)) return 0;
    const std::string& owner = list->lines[LIST_TEXT_OWNER];
    if (!owner.empty()) {
        std::string owner_subject = format_message(MSG_LS_LEFT_SUBJECT, listserv_list_name(list).c_str());
        BufferedFile* o = nullptr;
        // The owner's mail is a pair of its own with its own id. If it cannot be made, the
        // member's notice still stands.
        uint32_t oid =
            listserv_begin_message(owner.c_str(), &o, owner_subject.c_str(), spool_dir, server_name, domain, next_id);
        if (oid) {
            spool_text_printf(o, main_message(MSG_LS_OWNER_UNCONFIRMED), member->text2.c_str(),
                              listserv_list_name(list).c_str());
            spool_write_envelope(owner.c_str(), list, o, oid, spool_dir, server_name, domain, queue);
        }
    }
    return id;
}

// Each member moves at most one step per run: three requests, each sent once the previous deadline
// has passed, then the notice. With 90 days set, the first goes out on the first run more than 90
// days after the last confirmation. A setting of 0 days turns the whole pass off.
void listserv_daily_members(MailingList* list, const char* spool_dir, const char* server_name, const char* domain,
                            SpoolIdCallback next_id, SpoolQueueCallback queue, time_t now) {
    if (!list || list->reconfirm_days() == 0) return;
    // Kept in 64 bits so that adding it to a 32-bit time below cannot wrap.
    uint64_t interval = uint64_t(list->reconfirm_days()) * 86400;
    // The reference stays valid through the removals below, because listserv_update_member unlinks
    // on file and erases nothing from this vector.
    for (MailingListMember& m : list->members) {
        unsigned n = requests_of(&m);
        bool expired = uint64_t(m.confirm_expiry()) < uint64_t(now);
        if (listserv_member_pending(m)) {
            // A subscription never confirmed: its request is not repeated, the entry goes once it expired.
            if (expired) listserv_update_member(list, &m, 0);
            // Needed because a pending entry has no requests and a last confirmation of 0, and so
            // would pass the next test and be sent a re-confirmation.
            continue;
        }
        if ((n == 0 && uint64_t(m.last_confirmed()) + interval < uint64_t(now)) || ((n == 1 || n == 2) && expired)) {
            // Stored only when the mail was queued. Otherwise the file keeps the old count and a
            // later run on the reloaded list tries again.
            if (listserv_send_confirm_request(list, &m, spool_dir, server_name, domain, next_id, queue))
                listserv_update_member(list, &m, 2);
        } else if (n == 3 && expired) {
            listserv_send_member_notice(list, &m, spool_dir, server_name, domain, next_id, queue);
            if (list->list_options2() & LIST2_REMOVE_UNCONFIRMED) {
                listserv_update_member(list, &m, 0);
            } else {
                // The entry stays, with its confirmation time, but neither receives nor may post.
                // The count is stored along with it, so the notice is not sent every day.
                m.set_member_flags(uint8_t(m.member_flags() & ~(MEMBER_MAY_POST | MEMBER_RECEIVES)));
                listserv_update_member(list, &m, 2);
            }
        }
    }
}

// All three parts are needed. A member stopped by the daily pass also lacks both rights and may
// still hold a code, but has a last confirmation, so it is not mistaken for an unfinished
// subscription and removed.
bool listserv_member_pending(const MailingListMember& m) {
    return m.last_confirmed() == 0 && m.confirm_code() != 0 && !(m.member_flags() & (MEMBER_MAY_POST | MEMBER_RECEIVES));
}

// The top bit of the schedule chooses between days of the month and weekdays; 0 means no digest at
// all.
bool listserv_digest_due(const MailingList* list, const struct tm& today) {
    uint8_t schedule = list->digest_schedule();
    if (schedule == 0) return false;
    // Bit 0 is the 1st, so digest_days of 0x4001 means the 1st and the 15th. The range check keeps
    // the shift between 0 and 30.
    if (schedule & 0x80) return today.tm_mday >= 1 && today.tm_mday <= 31 && (list->digest_days() >> (today.tm_mday - 1)) & 1;
    // Bit 0 is Sunday, as in tm_wday: a schedule of 0x22 has bits 1 and 5 set and means Monday and
    // Friday.
    return (schedule >> (today.tm_wday % 7)) & 1;
}

// A gateway list is named by its entry, any other by its own field. The reference points into one
// of them and lives no longer than it does.
const std::string& listserv_list_name(const MailingList* list) {
    return list->entry ? list->entry->lines[1] : list->name;
}

const std::string& listserv_list_description(const MailingList* list) {
    return list->entry ? list->entry->lines[0] : list->description;
}

std::string listserv_list_address(const MailingList* list, const char* domain) {
    return listserv_list_name(list) + spool_address_suffix(domain);
}

// The base name is a checksum of the list's name in hex, so characters unfit for a file name do no
// harm. The exact bytes count: a renamed list, even if only in case, gets another base and no
// longer finds files under the old one.
std::string listserv_digest_base(const MailingList* list, const char* spool_dir) {
    const std::string& name = listserv_list_name(list);
    char id[16];
    snprintf(id, sizeof id, "%x", crc32_update(name.data(), name.size(), 0xFFFFFFFFu));
    return path_join(spool_dir ? spool_dir : "", id);
}
