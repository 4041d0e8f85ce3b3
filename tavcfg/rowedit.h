// The line editor on one row of a record list (the row as the list gives it, counted from the top of
// the window's text region), for the list callbacks that edit their record in place.
#pragma once

#include "tavcfg/widgets.h"

#include "core/console/console.h"
#include "core/console/widgets.h"

// The row cleared in the editor's colour, then edited from its first column: Enter or Esc.
inline int list_row_input(ConsoleWindow* w, int row, char* text, int max_length, int width) {
    window_text_at(w, w->inner_top + row, w->inner_left + 1, "", w->inner_width, scheme_byte(SCHEME_EDITOR));
    window_goto(w, row, 1);
    InputField field{text, max_length, width, nullptr, 0, w};
    return edit_input_line(&field);
}
