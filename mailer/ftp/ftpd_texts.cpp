// The FTP server's messages and replies, read once on first use.
#include "mailer/ftp/ftpd_texts.h"

#include "mailer/ftp/ftpd_session.h"
#include "mailer/ftp/ftpd_users.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace {

std::mutex texts_lock;
std::atomic<MessageTable*> tables[2]; // sections 3 and 4
// Tables of earlier reads: a session may still hold one of their texts.
std::vector<MessageTable*> retired;

MessageTable* read_section(int section) {
    MessageTable* t = new MessageTable;
    lang_load_section_or_builtin(ftpd_builtin_texts, section, t);
    return t;
}

const char* text(int section, uint32_t n) {
    std::atomic<MessageTable*>& slot = tables[section - 3];
    MessageTable* t = slot.load(std::memory_order_acquire);
    if (!t) {
        std::lock_guard<std::mutex> hold(texts_lock);
        t = slot.load();
        if (!t) slot.store(t = read_section(section), std::memory_order_release);
    }
    return lang_message(t, section, n);
}

} // namespace

void ftpd_texts_reload() {
    std::lock_guard<std::mutex> hold(texts_lock);
    for (int i = 0; i < 2; i++)
        if (MessageTable* old = tables[i].exchange(read_section(3 + i))) retired.push_back(old);
}

const char* ftpd_message(uint32_t n) {
    return text(3, n);
}

const char* ftpd_reply_text(uint32_t n) {
    return text(4, n);
}
