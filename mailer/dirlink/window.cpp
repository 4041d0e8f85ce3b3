// The task window of the directory link's tasks: the node, the link directory and the own flag.
#include "mailer/dirlink/dirlink.h"

#include "core/config/config.h"
#include "core/console/widgets.h"
#include "core/lang/lang.h"

#include <cstdio>
#include <cstring>

namespace {

enum : uint32_t {
    MSG_OFF = 49,
    MSG_ON = 50,
    MSG_RECEIVING = 108,
    MSG_SENDING = 109,
    MSG_TAKEN_FROM = 110,
    MSG_SENT_INTO = 111,
    MSG_OWN_FLAG = 112,
    MSG_OWN_FLAG_FILE = 113,
};

struct Label {
    int row;
    uint32_t receiving, sending;
};
const Label labels[] = {
    {2, MSG_RECEIVING, MSG_SENDING},
    {4, MSG_TAKEN_FROM, MSG_SENT_INTO},
    {5, MSG_OWN_FLAG, MSG_OWN_FLAG},
    {6, MSG_OWN_FLAG_FILE, MSG_OWN_FLAG_FILE},
};

uint8_t colour(int index) {
    return g_config.colours()[index];
}

// The value after a label: one blank after its text, to the window's last column.
void fill(ConsoleWindow* w, bool receiving, int row, const char* text) {
    int label = 0;
    for (const Label& l : labels)
        if (l.row == row) label = int(strlen(main_message(receiving ? l.receiving : l.sending)));
    int column = 3 + label + 1;
    if (column < 79) window_text_at(w, row, column, text, 79 - column, colour(4));
}

} // namespace

ConsoleWindow* dirlink_task_window(void** slot, int line, bool receiving) {
    if (!slot) return nullptr;
    if (*slot) return static_cast<ConsoleWindow*>(*slot);
    const int separators[] = {3, 7};
    ConsoleWindow* w = task_window_create(line, separators, 2);
    if (!w) return nullptr;
    for (const Label& l : labels)
        window_text_at(w, l.row, 3, main_message(receiving ? l.receiving : l.sending), 76, colour(3));
    window_flush(w);
    *slot = w;
    return w;
}

void dirlink_task_window_fill(ConsoleWindow* w, bool receiving, const char* address,
                              const DirLinkSide& side) {
    if (!w) return;
    fill(w, receiving, 2, address);
    fill(w, receiving, 4, side.directory.c_str());
    char flag[16];
    snprintf(flag, sizeof flag, "%-3s", main_message(side.own_flag_on ? MSG_ON : MSG_OFF));
    fill(w, receiving, 5, flag);
    fill(w, receiving, 6, side.own_flag_on ? side.own_flag.c_str() : "");
    // What an earlier task of the line left below the separator.
    for (int row = 8; row <= 16; row++)
        window_text_at(w, row, 2, "", 78, colour(4));
    window_flush(w);
}
