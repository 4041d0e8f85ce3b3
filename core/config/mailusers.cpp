// Reading and writing "mailuser.tav" and the users' mailbox indexes.
#include "core/config/mailusers.h"

#include "core/config/config_internal.h"
#include "core/config/mailserver.h"
#include "core/crypto/crc32.h"
#include "core/file/file.h"

#include <cstring>
#include <set>

namespace {

// The offset a chain names is fit to read when it lies inside the file and was not read before.
bool fit_offset(ConfigReader& in, uint32_t at, std::set<uint32_t>& seen) {
    // Offsets below 4 fall into the stamp. The range is tested before the insert, so a bad offset
    // is not recorded. As each offset is accepted once at most, a chain that loops comes to an
    // end. On success the reader has moved to the offset, so callers read on from there.
    if (at < 4 || at >= in.size || !seen.insert(at).second) return false;
    return in.seek(at);
}

// The list record, its texts and its members: members by their chain, none twice, every one inside the
// file. A chain that breaks keeps the members read before it.
bool read_list(ConfigReader& in, MailUserText* u, std::set<uint32_t>& seen) {
    auto list = std::make_unique<MailingList>();
    // Must be taken before the record is read, since the reader moves on. The name and description
    // copied next are why read_user has to fill those in before calling.
    list->record_offset = uint32_t(in.pos);
    list->name = u->name;
    list->description = u->second;
    in.take(list->bytes, MAILING_LIST_SIZE);
    for (std::string& l : list->lines)
        l = in.text();
    if (list->has_extra())
        for (std::string& l : list->extra)
            l = in.text();
    // A list cut off within its record or texts is dropped: u->list is still null here, which
    // tells parse_mail_users not to keep the user.
    if (in.failed) return false;
    bool whole = true;
    // The links decide how many members are read; the count stored in the record is not consulted.
    // The loop ends at a link of 0.
    for (uint32_t next = list->first_member(); next;) {
        // The second test relies on the first having moved the reader, so in.pos is the member's
        // own offset. The set is shared with the users, so a link to the start of a user already
        // read is refused too.
        if (!fit_offset(in, next, seen) || in.size - in.pos < LIST_MEMBER_SIZE) {
            whole = false;
            break;
        }
        MailingListMember m;
        in.take(m.bytes, LIST_MEMBER_SIZE);
        m.text1 = in.text();
        m.text2 = in.text();
        if (in.failed) {
            whole = false;
            break;
        }
        next = m.next_member();
        list->members.push_back(std::move(m));
    }
    // A break among the members is reported by the return value. The list before it is good, so
    // the reader's failure mark is cleared again.
    in.failed = false;
    // Attached last, so that a non-null list together with a false result means precisely a broken
    // member chain.
    u->list = std::move(list);
    return whole;
}

// One user at the reader's position; false when it does not hold together (nothing is kept of it then,
// but a list's members broken off after the list record).
bool read_user(ConfigReader& in, MailUserText* u, std::set<uint32_t>& seen) {
    u->offset = uint32_t(in.pos);
    if (in.size - in.pos < MAIL_USER_HEAD_SIZE) return false;
    in.take(u->head.bytes, MAIL_USER_HEAD_SIZE);
    // The held flag is cleared on reading, and the writer clears it as well, so it does not carry
    // over from one load to the next.
    u->head.set_held(0);
    u->name = in.text();
    u->second = in.text();
    // The type decides what follows the two common texts. The fields have no tags, so this switch
    // and the one in mail_users_image_build must stay alike, or all that follows within the user
    // is read wrongly.
    switch (u->head.user_type()) {
    case MAIL_USER_MAILBOX:
    case MAIL_USER_DOMAIN:
        u->keep_days = in.u16();
        u->quota_kb = in.u32();
        u->data1 = in.text();
        u->data2 = in.text();
        break;
    case MAIL_USER_ALIAS:
    case MAIL_USER_FORWARD:
    case MAIL_USER_RELAY:
    case MAIL_USER_PROGRAM:
        u->data1 = in.text();
        break;
    case MAIL_USER_LIST:
        if (in.failed) return false;
        return read_list(in, u, seen);
    default:
        break;
    }
    return !in.failed;
}

} // namespace

// Returns 0 only when even the stamp is missing. Any other file gives 1 with the users that could
// be read, and the caller must look at damaged and over_limit to learn whether they are all.
int parse_mail_users(const uint8_t* data, size_t size, size_t limit, MailUserFile* out) {
    *out = MailUserFile{};
    ConfigReader in(data, size);
    out->stamp = in.u32();
    if (in.failed) return 0;
    std::set<uint32_t> seen;
    if (size == 4) return 1;
    uint32_t next = 4;
    // The first user has no link leading to it and so does not pass through fit_offset. Entering
    // its offset by hand lets a later link back to it be caught.
    seen.insert(4);
    while (next) {
        // Tested before a user is read and only while a link is left, so a file with exactly as
        // many users as the limit is not marked as over it.
        if (out->users.size() >= limit) {
            out->over_limit = true;
            break;
        }
        MailUserText u;
        bool whole = read_user(in, &u, seen);
        if (!whole) {
            out->damaged = true;
            // A list whose member chain broke is kept with the members before the break.
            if (u.list) out->users.push_back(std::move(u));
            break;
        }
        // The link is fetched before the user is moved away, and checked after the user is stored:
        // a user with a bad link is kept, and reading ends behind it.
        next = u.head.next_user();
        out->users.push_back(std::move(u));
        if (next && !fit_offset(in, next, seen)) {
            out->damaged = true;
            break;
        }
    }
    return 1;
}

// Any offset from 4 up to the end is read as if a user began there, so the caller should pass one
// that came from a parse or a build of the same image. On 0, out may hold the part that was read.
int parse_mail_user_at(const uint8_t* data, size_t size, uint32_t offset, MailUserText* out) {
    *out = MailUserText{};
    ConfigReader in(data, size);
    std::set<uint32_t> seen;
    if (!fit_offset(in, offset, seen)) return 0;
    return read_user(in, out, seen) ? 1 : 0;
}

int load_mail_users_file(size_t limit, MailUserFile* out) {
    char path[600];
    std::vector<uint8_t> data;
    *out = MailUserFile{};
    if (!config_home_path(path, sizeof path, "mailuser.tav")) return 0;
    int rc = config_load_file_limited(path, &data, MAIL_USER_FILE_MAX);
    if (rc <= 0) return rc;
    // A file that exists but is shorter than its stamp becomes -1, to keep it apart from the 0
    // returned when no path can be made.
    return parse_mail_users(data.data(), data.size(), limit, out) ? 1 : -1;
}

// Writes the users in vector order, whatever their order on file was, and joins them by new links.
// It also changes the caller's data: each user's offset, and each list's record offset, become
// those of the new image.
void mail_users_image_build(MailUserFile* file, std::vector<uint8_t>* image) {
    ConfigWriter w;
    w.u32(file->stamp);
    size_t previous = 0;
    for (MailUserText& u : file->users) {
        // The link of the user before is filled in now that this one's position is known. 0 can
        // mean that there is none, as the first user stands at 4. The last user keeps the 0 set
        // below, which ends the chain.
        if (previous) w.patch32(previous + MailUserHead::next_user_at, uint32_t(w.pos()));
        previous = w.pos();
        u.offset = uint32_t(w.pos());
        MailUserHead head = u.head;
        head.set_next_user(0);
        head.set_held(0);
        w.put(head.bytes, MAIL_USER_HEAD_SIZE);
        w.line(u.name);
        w.line(u.second);
        switch (u.head.user_type()) {
        case MAIL_USER_MAILBOX:
        case MAIL_USER_DOMAIN:
            w.u16(u.keep_days);
            w.u32(u.quota_kb);
            w.line(u.data1);
            w.line(u.data2);
            break;
        case MAIL_USER_ALIAS:
        case MAIL_USER_FORWARD:
        case MAIL_USER_RELAY:
        case MAIL_USER_PROGRAM:
            w.line(u.data1);
            break;
        case MAIL_USER_LIST: {
            // A user of the list type without a list object still needs a record and its texts, or
            // the reader would take the next user's bytes for them. An empty list is written in
            // its place.
            static const MailingList no_list;
            const MailingList& l = u.list ? *u.list : no_list;
            // Copies just the fixed record out of the list, so the link and count can be set for
            // the file without touching the caller's list.
            MailingListRecord record = l;
            record.set_first_member(0);
            // The count field holds 16 bits. The loop below uses the same capped number, so the
            // count and the chain agree even for a longer list.
            size_t members = l.members.size() < 0xFFFF ? l.members.size() : 0xFFFF;
            record.set_member_count(uint32_t(members));
            if (u.list) u.list->record_offset = uint32_t(w.pos());
            // Holds the place of the link still to be filled: first the one in the list record,
            // then that of the member written last. Without members it stays 0.
            size_t link = w.pos() + MailingListRecord::first_member_at;
            w.put(record.bytes, MAILING_LIST_SIZE);
            for (const std::string& s : l.lines)
                w.line(s);
            if (record.has_extra())
                for (const std::string& s : l.extra)
                    w.line(s);
            for (size_t i = 0; i < members; i++) {
                const MailingListMember& m = l.members[i];
                w.patch32(link, uint32_t(w.pos()));
                ListMemberRecord member = m;
                member.set_next_member(0);
                link = w.pos() + ListMemberRecord::next_member_at;
                w.put(member.bytes, LIST_MEMBER_SIZE);
                w.line(m.text1);
                w.line(m.text2);
            }
            break;
        }
        default:
            break;
        }
    }
    image->swap(w.data);
}

int save_mail_users_file(MailUserFile* file) {
    if (file->users.empty()) return 0;
    std::vector<uint8_t> image;
    mail_users_image_build(file, &image);
    char path[600], temp[600];
    return config_home_path(path, sizeof path, "mailuser.tav") &&
           config_home_path(temp, sizeof temp, "mailuser.tmp") &&
           config_replace_file(path, temp, image.data(), image.size(), true);
}

uint32_t mail_user_mailbox_id(const char* name) {
    // The id is the CRC of the name's bytes without the NUL, as crc32_update leaves it. Another
    // start value would give the same name a different id and no longer match the ids already
    // stored.
    return crc32_update(name, strlen(name), 0xFFFFFFFF);
}

void mail_user_postmaster(MailUserText* user, const char* password) {
    *user = MailUserText{};
    user->head.set_user_type(MAIL_USER_MAILBOX);
    user->name = "postmaster";
    user->second = "Mail administrator";
    // A null password counts as an empty one, and either leaves the login switched off below.
    user->data1 = password ? password : "";
    user->head.set_mailbox_id(mail_user_mailbox_id("postmaster"));
    if (user->data1.empty()) user->head.set_login_off(1);
}

void mailbox_index_image_build(const std::vector<MailboxIndexEntry>& entries, std::vector<uint8_t>* image) {
    image->clear();
    for (const MailboxIndexEntry& e : entries)
        image->insert(image->end(), e.bytes, e.bytes + MAILBOX_INDEX_ENTRY_SIZE);
}

size_t parse_mailbox_index(const uint8_t* data, size_t size, std::vector<MailboxIndexEntry>* out, bool* torn) {
    // The division drops an incomplete entry at the end, so the copying loop stays inside the
    // data. What out held before is replaced.
    out->assign(size / MAILBOX_INDEX_ENTRY_SIZE, MailboxIndexEntry{});
    for (size_t i = 0; i < out->size(); i++)
        memcpy((*out)[i].bytes, data + i * MAILBOX_INDEX_ENTRY_SIZE, MAILBOX_INDEX_ENTRY_SIZE);
    if (torn) *torn = size % MAILBOX_INDEX_ENTRY_SIZE != 0;
    return out->size();
}

namespace {

// A length far beyond the largest file accepted, so a lock from 0 also covers bytes added later.
// The cast comes first because 1 as an int cannot be shifted by 62.
const uint64_t WHOLE_FILE = uint64_t(1) << 62;

// The caller must hold the lock, so that the size and the contents belong together. The size is
// checked before the buffer grows, and a short read counts as failure.
bool read_locked_handle(BufferedFile* f, std::vector<uint8_t>* data) {
    int64_t size = file_size(f);
    if (size < 0 || uint64_t(size) > MAIL_USER_FILE_MAX) return false;
    data->resize(size_t(size));
    return file_seek(f, 0, SEEK_SET) == 0 && file_read(data->data(), 1, data->size(), f) == data->size();
}

} // namespace

// Returns 0 when the file cannot be opened and -1 when it cannot be locked, read or parsed. The
// identity is taken from the open handle under the lock, so it describes the very file the users
// were read from.
int load_mail_users_locked(size_t limit, MailUserFile* out, ConfigFileIdentity* identity) {
    char path[600];
    *out = MailUserFile{};
    *identity = ConfigFileIdentity{};
    if (!config_home_path(path, sizeof path, "mailuser.tav")) return 0;
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return 0;
    std::vector<uint8_t> data;
    bool ok = file_lock_range_wait(f, 0, WHOLE_FILE) == 0;
    *identity = config_handle_identity(f->handle);
    ok = ok && read_locked_handle(f, &data);
    file_unlock_range(f, 0, WHOLE_FILE);
    file_close(f);
    if (!ok) return -1;
    return parse_mail_users(data.data(), data.size(), limit, out) ? 1 : -1;
}

// Prepares both temporary files before either real one is replaced, so a failed write leaves the
// pair as it was. An existing users file stays locked from before the logins are compared until
// both commits are done.
int save_mail_server_pair(const MailServerConfig& cfg, MailUserFile* file, const ConfigFileIdentity& loaded,
                          bool carry) {
    char path[600], temp[600], mail_path[600], mail_temp[600];
    if (!config_home_path(path, sizeof path, "mailuser.tav") || !config_home_path(temp, sizeof temp, "mailuser.tmp") ||
        !config_home_path(mail_path, sizeof mail_path, "mail.tav") ||
        !config_home_path(mail_temp, sizeof mail_temp, "mail.tmp"))
        return 0;
    BufferedFile* old = file_open(path, "+bCs");
    if (old && file_lock_range_wait(old, 0, WHOLE_FILE) != 0) {
        file_close(old);
        return 0;
    }
    // A different identity means the file on disk is not the one the caller loaded. Logins may
    // have been recorded in it since, and writing the caller's users as they are would set those
    // times back.
    if (old && carry && !(config_handle_identity(old->handle) == loaded)) {
        std::vector<uint8_t> data;
        MailUserFile now;
        if (read_locked_handle(old, &data)) parse_mail_users(data.data(), data.size(), 65535, &now);
        for (MailUserText& u : file->users)
            for (const MailUserText& d : now.users)
                if (d.name == u.name && d.head.mailbox_id() == u.head.mailbox_id()) {
                    // Name and mailbox id must both match before the time on disk is taken over,
                    // so a user who merely shares a name with an earlier one does not inherit its
                    // last login.
                    u.head.set_last_login(d.head.last_login());
                    break;
                }
    }
    // The count goes into "mail.tav" as a 16-bit number. Capping it keeps 65536 users from being
    // recorded as 0.
    uint16_t count = uint16_t(file->users.size() < 0xFFFF ? file->users.size() : 0xFFFF);
    std::vector<uint8_t> mail_image, user_image;
    mail_server_image_build(cfg, count, &mail_image);
    bool ok = file_write_temp(mail_path, mail_temp, mail_image.data(), mail_image.size(), 0600);
    // Without users the existing "mailuser.tav" is left alone and "mail.tav" is written by itself.
    if (ok && !file->users.empty()) {
        mail_users_image_build(file, &user_image);
        ok = file_write_temp(path, temp, user_image.data(), user_image.size(), 0600);
        if (!ok) file_delete(mail_temp);
    }
    if (ok) ok = file_commit_temp(mail_temp, mail_path);
    if (ok && !file->users.empty()) ok = file_commit_temp(temp, path);
    if (old) {
        file_unlock_range(old, 0, WHOLE_FILE);
        file_close(old);
    }
    return ok ? 1 : 0;
}
