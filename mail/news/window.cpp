// The task windows of the news tasks, one per task line, kept in the line's slot.
#include "mail/news/news.h"
#include "mail/news/window.h"

#include "core/config/config.h"
#include "core/console/console.h"
#include "core/console/widgets.h"
#include "core/lang/lang.h"

namespace {

// Both public functions hand their slot to one helper, which creates the window on first use and
// afterwards returns the stored one. They differ in the separator rows and in whether labels are
// drawn. The result can be null.
enum { MSG_LABEL_FROM = 511, MSG_LABEL_SERVER = 602, MSG_LABEL_AREA = 603, MSG_LABEL_SUBJECT = 604 };

ConsoleWindow* window_in_slot(void** slot, int line, const int (&rules)[2], void (*labels)(ConsoleWindow*)) {
    if (!slot) return nullptr;
    // An empty slot stays null without an active console or when creation fails, and the next call
    // tries again.
    if (!*slot && console_active()) {
        if (ConsoleWindow* w = task_window_create(line, rules, 2)) {
            if (labels) labels(w);
            window_flush(w);
            *slot = w;
        }
    }
    return static_cast<ConsoleWindow*>(*slot);
}

void import_labels(ConsoleWindow* w) {
    const uint8_t label = g_config.colours()[3];
    // Labels start at column 3 and get 12 - 3 = 9 columns, ending before the values.
    window_text_at(w, NEWS_ROW_SERVER, 3, main_message(MSG_LABEL_SERVER), NEWS_VALUE_COLUMN - 3, label);
    window_text_at(w, NEWS_ROW_AREA, 3, main_message(MSG_LABEL_AREA), NEWS_VALUE_COLUMN - 3, label);
    window_text_at(w, NEWS_ROW_FROM, 3, main_message(MSG_LABEL_FROM), NEWS_VALUE_COLUMN - 3, label);
    window_text_at(w, NEWS_ROW_SUBJECT, 3, main_message(MSG_LABEL_SUBJECT), NEWS_VALUE_COLUMN - 3, label);
}

} // namespace

ConsoleWindow* news_import_window(void** slot, int line) {
    return window_in_slot(slot, line, {4, 7}, import_labels);
}

ConsoleWindow* news_export_window(void** slot, int line) {
    // 5 + 3 puts the second separator in row 8.
    return window_in_slot(slot, line, {4, NEWS_EXPORT_PROGRESS_ROW + 3}, nullptr);
}
