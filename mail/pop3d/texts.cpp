// The POP3 server's texts (sections 5 and 6) and the finger replies (section 9), read on first use;
// each text tav.dat lacks comes from the program's own copy, so that no reply goes out empty.
#include "mail/pop3d/pop3d.h"

#include "core/lang/lang.h"

#include <atomic>
#include <mutex>
#include <vector>

extern const LangBuiltin pop3d_builtin_texts[];

namespace {

const int sections[3] = {5, 6, 9};
std::mutex texts_lock;
std::atomic<MessageTable*> tables[3];
// Tables of earlier reads: a session may still hold one of their texts.
std::vector<MessageTable*> retired;

MessageTable* read_section(int section) {
    MessageTable* t = new MessageTable;
    lang_load_section_or_builtin(pop3d_builtin_texts, section, t);
    return t;
}

const char* text(int slot, uint32_t n) {
    MessageTable* t = tables[slot].load(std::memory_order_acquire);
    if (!t) {
        std::lock_guard<std::mutex> hold(texts_lock);
        t = tables[slot].load();
        if (!t) tables[slot].store(t = read_section(sections[slot]), std::memory_order_release);
    }
    return lang_message(t, sections[slot], n);
}

} // namespace

void pop3d_texts_reload() {
    std::lock_guard<std::mutex> hold(texts_lock);
    for (int i = 0; i < 3; i++)
        if (MessageTable* old = tables[i].exchange(read_section(sections[i]))) retired.push_back(old);
}

const char* pop3d_message(uint32_t n) {
    return text(0, n);
}

const char* pop3d_reply_text(uint32_t n) {
    return text(1, n);
}

const char* finger_text(uint32_t n) {
    return text(2, n);
}

void reply_ok(std::string* buffer, const char* text) {
    *buffer = std::string("+OK ") + text;
}

void reply_err(std::string* buffer, const char* text) {
    *buffer = std::string("-ERR ") + text;
}
