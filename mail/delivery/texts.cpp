// The delivery service's texts (section 1), read on first use; a text tav.dat lacks comes from the
// program's own copy, so that no log line goes out empty.
#include "mail/delivery/delivery.h"

#include "core/lang/lang.h"

#include <atomic>
#include <mutex>
#include <vector>

extern const LangBuiltin delivery_builtin_texts[];

namespace {

std::mutex texts_lock;
std::atomic<MessageTable*> table{nullptr};
// Tables of earlier reads: a delivery may still hold one of their texts.
std::vector<MessageTable*> retired;

MessageTable* read_section() {
    MessageTable* t = new MessageTable;
    lang_load_section_or_builtin(delivery_builtin_texts, 1, t);
    return t;
}

} // namespace

void delivery_texts_reload() {
    std::lock_guard<std::mutex> hold(texts_lock);
    if (MessageTable* old = table.exchange(read_section())) retired.push_back(old);
}

const char* delivery_message(uint32_t n) {
    MessageTable* t = table.load(std::memory_order_acquire);
    if (!t) {
        std::lock_guard<std::mutex> hold(texts_lock);
        t = table.load();
        if (!t) table.store(t = read_section(), std::memory_order_release);
    }
    return lang_message(t, 1, n);
}
