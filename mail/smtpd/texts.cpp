// The SMTP server's texts (sections 7 and 8), read on first use; each text tav.dat lacks comes from
// the program's own copy, so that no reply goes out empty or without its code.
#include "mail/smtpd/smtpd.h"

#include "core/lang/lang.h"

#include <atomic>
#include <mutex>
#include <vector>

extern const LangBuiltin smtpd_builtin_texts[];

namespace {

std::mutex texts_lock;
std::atomic<MessageTable*> tables[2];
// Tables of earlier reads: a session may still hold one of their texts.
std::vector<MessageTable*> retired;

MessageTable* read_section(int section) {
    MessageTable* t = new MessageTable;
    lang_load_section_or_builtin(smtpd_builtin_texts, section, t);
    return t;
}

const char* text(int section, uint32_t n) {
    std::atomic<MessageTable*>& slot = tables[section - 7];
    MessageTable* t = slot.load(std::memory_order_acquire);
    if (!t) {
        std::lock_guard<std::mutex> hold(texts_lock);
        t = slot.load();
        if (!t) slot.store(t = read_section(section), std::memory_order_release);
    }
    return lang_message(t, section, n);
}

} // namespace

void smtpd_texts_reload() {
    std::lock_guard<std::mutex> hold(texts_lock);
    for (int i = 0; i < 2; i++)
        if (MessageTable* old = tables[i].exchange(read_section(7 + i))) retired.push_back(old);
}

const char* smtpd_message(uint32_t n) {
    return text(7, n);
}

const char* smtpd_reply_text(uint32_t n) {
    return text(8, n);
}
