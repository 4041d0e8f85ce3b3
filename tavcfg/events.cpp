// The events editor: the list of events.tav, the event form (screen 5) and the day lists.
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/reclist.h"
#include "tavcfg/sysedit.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/config/events.h"
#include "core/console/widgets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Loads the event list, lets the user edit it in a window and writes it back. edit_events hands
// g_events.records to the shared record list with callbacks that draw a line, open the form, sort
// by letter and name a copy. The form redraws from the record after each chosen item, so a change
// goes straight into the record. The letter ties it together: 0 means no event, and such records
// are removed before saving. Loading must come first and freeing last, as everything between works
// on the global list.
const int EVENTS_MAX = 150;
// One bit for each day, bit 0 for the 1st up to bit 30 for the 31st; bit 31 is not used.
const uint32_t ALL_MONTH_DAYS = 0x7FFFFFFF;

std::string cut(const char* text, int width) {
    std::string s = text;
    if (width >= 0 && (int)s.size() > width) s.resize((size_t)width);
    return s;
}

// Bit 0x80 of the day mask switches to days of the month; the low seven bits are weekdays. Mask
// 0x80 with no month days therefore has no day.
bool has_no_day(const EventRecord& e) {
    return (e.day_mask() & 0x7F) == 0 && (!(e.day_mask() & 0x80) || e.month_days() == 0);
}

// The rule under the column heads, as wide as the text region.
void draw_rule(ConsoleWindow* w, int row, int column, int length) {
    // 0xC4 is the horizontal line of code page 437.
    std::string rule((size_t)length, g_config.ascii_frames() ? '-' : (char)0xC4);
    window_text_at(w, row, column, rule.c_str(), length, w->attribute);
}

} // namespace

// Without a colon the number is minutes: "90" gives 1:30. Spare minutes carry into the hours,
// which then wrap at 24, so "25:70" becomes 26:10 and ends as 2:10. Negative or unreadable parts
// count as 0.
void event_time_parse(const char* text, int* hours, int* minutes) {
    long h = 0, m;
    const char* colon = strchr(text, ':');
    if (colon) {
        h = strtol(text, nullptr, 10);
        m = strtol(colon + 1, nullptr, 10);
    } else {
        m = strtol(text, nullptr, 10);
    }
    if (h < 0) h = 0;
    if (m < 0) m = 0;
    if (m >= 60) {
        h += m / 60;
        m %= 60;
    }
    *hours = (int)(h % 24);
    *minutes = (int)m;
}

// True when the interval ends before midnight. From 22:30, 1:29 fits, since 0 + 22 + 1 = 23, but
// 1:30 carries an hour and reaches 24.
int event_interval_fits(int start_hour, int start_minute, int hours, int minutes) {
    return (start_minute + minutes) / 60 + start_hour + hours < 24;
}

std::string format_event_days(uint8_t day_mask, uint32_t month_days, int width) {
    if (width < 1) return "";
    if (day_mask & 0x80) {
        if ((month_days & ALL_MONTH_DAYS) == ALL_MONTH_DAYS) return cut(cfg_message(152), width);
        std::string out;
        for (int d = 1; d <= 31; d++) {
            if (!(month_days & (1u << (d - 1)))) continue;
            std::string piece = (out.empty() ? "" : ", ") + std::to_string(d);
            // Only whole numbers are added, and the text stays at least one short of width. At
            // width 8, days 1 to 4 give "1, 2, 3", 7 characters; a fourth would make 10.
            if ((int)(out.size() + piece.size()) >= width) break;
            out += piece;
        }
        return out;
    }
    if ((day_mask & 0x7F) == 0x7F) return cut(cfg_message(152), width);
    const char* letters = cfg_message(151);
    std::string out;
    // Each weekday keeps its own place, with "-" for a day not chosen, so lines can be compared
    // down the list. The length check covers a message with fewer than seven letters.
    for (int d = 0; d < 7; d++) out.push_back((day_mask & (1u << d)) ? (strlen(letters) > (size_t)d ? letters[d] : '?') : '-');
    return cut(out.c_str(), width - 1);
}

std::string event_line(const EventRecord& e) {
    std::string days = format_event_days(e.day_mask(), e.month_days(), 8);
    if (days != cut(cfg_message(152), 8) && days.size() < 6) days += "...";
    char line[300];
    snprintf(line, sizeof line, "%c%c  %-8.8s %02i:%02i %02i:%02i %-.30s", (e.flags() & EVF_DISABLED) ? 'x' : ' ',
             e.letter() ? (char)e.letter() : ' ', days.c_str(), e.hour(), e.minute(), e.interval_hours(),
             e.interval_minutes(), e.command());
    return line;
}

// Takes the first free letter after the source's: a copy of A becomes B, or C when B is taken.
// Returns 0 when every letter is in use.
uint8_t event_copy_letter(const EventList& list, int count, uint8_t source) {
    auto taken = [&](int letter) {
        for (int i = 0; i < count && i < (int)list.records.size(); i++)
            if (list.records[(size_t)i].letter() == letter) return true;
        return false;
    };
    int letter = source;
    // 0 drops an event and 255 is the scheduler's one-shot letter: neither is ever given.
    for (int tries = 0; tries < 256; tries++) {
        // The mask wraps 255 round to 0, so 256 tries visit each value once, the source's own
        // letter last.
        letter = (letter + 1) & 0xFF;
        if (letter == 0 || letter == EVENT_ONE_SHOT) continue;
        if (!taken(letter)) return (uint8_t)letter;
    }
    return 0;
}

void edit_event_days(uint8_t* day_mask, uint32_t* month_days) {
    ConsoleWindow* w = open_window(7, 15, 40, 67, nullptr);
    if (!w) return;
    window_set_region(w, 2, 2, w->height - 1, w->width - 1);
    char mark = g_config.ascii_frames() ? '*' : (char)0xFB;
    ListBoxState state{1, 0};
    for (;;) {
        // Read again on each pass, since the last item of the list can switch the mode.
        bool months = *day_mask & 0x80;
        std::vector<std::string> lines;
        if (months) {
            for (int d = 1; d <= 31; d++) {
                char t[16];
                snprintf(t, sizeof t, "%c %i", (*month_days & (1u << (d - 1))) ? mark : ' ', d);
                lines.push_back(t);
            }
            lines.push_back(cfg_message(328));
        } else {
            for (int d = 0; d < 7; d++)
                lines.push_back(std::string(1, (*day_mask & (1u << d)) ? mark : ' ') + " " + cfg_message(250 + d));
            lines.push_back(cfg_message(327));
        }
        // These pointers refer to the strings in lines, so both are rebuilt together on each pass
        // to show the new marks.
        std::vector<const char*> items;
        for (const std::string& l : lines) items.push_back(l.c_str());
        KeyEvent key = list_box_select(w, 0x13 | LIST_ARRAY, (int)items.size(), &state, nullptr, items.data());
        uint32_t code = key_code(key);
        // Changes go straight to the caller's values, so Esc closes the list but undoes nothing.
        if (code == KEY_ESC) break;
        if (code != KEY_ENTER) continue;
        int index = state.selected - 1;
        if (index == (int)items.size() - 1) {
            *day_mask ^= 0x80;
            // The two lists have 32 and 8 items, so a position from one may not exist in the
            // other. Only bit 0x80 changes, so the days chosen in the other mode are kept.
            state = ListBoxState{1, 0};
            window_clear(w);
        } else if (months) {
            *month_days ^= 1u << index;
        } else {
            *day_mask ^= (uint8_t)(1u << index);
        }
    }
    window_close(w);
}

int edit_event(ConsoleWindow*, int, EventRecord* e) {
    // A letter of 0 marks a new record, which starts with the configured defaults. An existing
    // event keeps its own flags and flag file.
    if (e->letter() == 0) {
        uint8_t flags = e->flags() & (uint8_t)~(EVF_BETWEEN_BAT | EVF_ALWAYS_BETWEEN);
        if (g_config.between_bat()) flags |= EVF_BETWEEN_BAT;
        if (g_config.always_between()) flags |= EVF_ALWAYS_BETWEEN;
        e->set_flags(flags);
        cfg_set_text(e->bytes + EventRecord::flag_file_at, EventRecord::flag_file_size, g_config.files_arrived_flag());
    }
    SystemScreen s;
    char letter = (char)e->letter();
    char days[31];
    for (;;) {
        // Rebuilt before each run of the form, because the day list may have changed the mask; 30
        // characters and the terminator fill the buffer.
        snprintf(days, sizeof days, "%s", format_event_days(e->day_mask(), e->month_days(), 30).c_str());
        uint8_t f = e->flags();
        auto bit = [f](uint8_t b) { return sv_int((f & b) ? 1 : 0); };
        ScreenVars v = {sv_char_ref(&letter),
                        bit(EVF_DISABLED),
                        sv_text(days, sizeof days),
                        sv_int(e->hour()),
                        sv_int(e->minute()),
                        sv_int(e->interval_hours()),
                        sv_int(e->interval_minutes()),
                        bit(EVF_CATCH_UP),
                        sv_text(e->command(), EVENT_COMMAND_SIZE),
                        bit(EVF_PROGRAM),
                        sv_text(e->flag_file(), EVENT_FLAG_FILE_SIZE),
                        bit(EVF_RUN_BY_MAIN),
                        bit(EVF_BETWEEN_BAT),
                        bit(EVF_ALWAYS_BETWEEN)};
        int r = screen_run(5, &s.d, v);
        // The form edits the local copy, so the letter is stored before any of the ways out of the
        // loop.
        e->set_letter((uint8_t)letter);
        if (r < 0) return e->letter() ? 1 : 0;
        if (r == 0) break;
        static const uint8_t toggles[12] = {0, 0, EVF_DISABLED, 0, 0, 0, EVF_CATCH_UP, 0, EVF_PROGRAM,
                                            EVF_RUN_BY_MAIN, EVF_BETWEEN_BAT, EVF_ALWAYS_BETWEEN};
        // The table is indexed by item number, and a zero means the item is no switch. The range
        // check comes first to keep larger item numbers from reading past its end.
        if (r < 12 && toggles[r]) {
            e->set_flags(e->flags() ^ toggles[r]);
        } else if (r == 3) {
            uint8_t mask = e->day_mask();
            uint32_t month = e->month_days();
            edit_event_days(&mask, &month);
            e->set_day_mask(mask);
            e->set_month_days(month);
        } else if (r == 4 || r == 5) {
            int h, m;
            // The area holds the text typed into the time field.
            event_time_parse(s.area, &h, &m);
            if (r == 4) {
                e->set_hour((uint32_t)h);
                e->set_minute((uint32_t)m);
            } else if (event_interval_fits(e->hour(), e->minute(), h, m)) {
                e->set_interval_hours((uint32_t)h);
                e->set_interval_minutes((uint32_t)m);
            }
        }
    }
    // An event without a day could never come due, so it is stored as disabled.
    if (has_no_day(*e)) e->set_flags(e->flags() | EVF_DISABLED);
    return e->letter() ? 1 : 0;
}

int edit_events() {
    load_events();
    ConsoleWindow* w = open_window(6, 21, 10, 70, cfg_message(257));
    if (!w) {
        free_events();
        return 0;
    }
    window_close_box(w);
    char heads[200];
    snprintf(heads, sizeof heads, "%3.3s  %-7.7s %5.5s %5.5s %s", cfg_message(258), cfg_message(259), cfg_message(260),
             cfg_message(261), cfg_message(262));
    window_text_at(w, 2, 2, heads, w->width - 2, w->attribute);
    // Columns 10 to 70 make the window 61 wide; without the two frame columns 59 remain.
    draw_rule(w, 3, 2, 59);
    // Set after the heads and rule are drawn, so that the list scrolls below them from row 4 on.
    window_set_region(w, 4, 2, w->height - 1, w->width - 1);
    help_context.topic = 5;

    // A reference, not a copy: the list editor changes g_events itself, and the name must not be
    // used once free_events has run.
    std::vector<EventRecord>& records = g_events.records;
    int count = g_events.count();
    RecordListCallbacks<EventRecord> cb;
    cb.format = [](const EventRecord* e) { return e ? event_line(*e) : std::string(); };
    cb.edit = [](ConsoleWindow* window, int row, EventRecord* e) { return edit_event(window, row, e); };
    cb.less = [](const EventRecord& a, const EventRecord& b) { return a.letter() < b.letter(); };
    cb.copy = [&](EventRecord* fresh, const EventRecord* source) {
        // The list holds the copy already, with the source's letter.
        fresh->set_letter(0);
        fresh->set_letter(event_copy_letter(g_events, (int)records.size(), source->letter()));
    };
    count = edit_record_list(w, &records, count, EVENTS_MAX, RECLIST_FORMAT | RECLIST_EDIT | RECLIST_SORT | RECLIST_COPY,
                             cb);
    window_close(w);
    // A copy that found no free letter is no event.
    records.resize((size_t)count);
    // Runs from the end so that an erase moves only records already checked. Testing before the
    // decrement keeps the unsigned index from wrapping below 0.
    for (size_t i = records.size(); i-- > 0;)
        if (records[i].letter() == 0) records.erase(records.begin() + (long)i);
    // Set on every record, even those the user did not open.
    for (EventRecord& e : records) e.set_flags(e.flags() | EVF_RECOMPUTE);
    // Added only after the clean-up and the flag loop, so neither of them touches this default
    // record.
    records.emplace_back();
    save_events();
    free_events();
    return 0;
}
