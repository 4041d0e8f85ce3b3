// The system option screens, the task limits and the service installer.
#include "tavcfg/cfglang.h"
#include "tavcfg/help.h"
#include "tavcfg/service.h"
#include "tavcfg/sysedit.h"
#include "tavcfg/tavcfg.h"

#include "core/config/config.h"
#include "core/console/widgets.h"

#include <cstdlib>
#include <cstring>

namespace {

// Tells where one task limit is stored: the function that returns its area, the byte's index in
// that area and the part of the byte it fills. The area is reached through a function, so g_config
// is asked for its address at each access and not when the table is set up.
struct LimitPlace {
    uint8_t* (*area)();
    int index;
    int shift; // 0 low nibble, 4 high nibble, -1 the whole byte
};

uint8_t* first_limits() {
    return g_config.thread_limits();
}
uint8_t* news_limits() {
    return g_config.thread_limits2();
}

// Indexed directly by TaskLimit, so the rows must stay in the order of that enumeration. Rows with
// the same area and index share one byte: the second row is the high nibble of byte 1 and the
// fourth its low nibble, so a wrong index or shift here would read and overwrite another limit.
const LimitPlace limit_places[TASK_LIMITS] = {
    {first_limits, 2, -1}, {first_limits, 1, 4}, {first_limits, 0, 4}, {first_limits, 1, 0},
    {first_limits, 0, 0},  {news_limits, 0, 0},  {first_limits, 5, -1}, {first_limits, 4, 4},
    {first_limits, 3, 4},  {first_limits, 4, 0}, {first_limits, 3, 0},  {news_limits, 0, 4},
};

// Any nonzero value becomes 1, so a getter may return its bit in whatever position it likes.
ScreenVar flag(uint32_t v) {
    return sv_int(v ? 1 : 0);
}

uint32_t bit(uint32_t value, int n) {
    return (value >> n) & 1;
}

// The log mask's bit n switched.
void toggle_log_bit(int n) {
    g_config.set_log_mask(g_config.log_mask() ^ (1u << n));
}

// The limits of a screen in the order given, each shown as stored + 1.
ScreenVars limit_vars(std::initializer_list<TaskLimit> order) {
    ScreenVars v;
    for (TaskLimit t : order) v.push_back(sv_int(task_limit_get(t)));
    return v;
}

} // namespace

// Stored values count from zero, so a byte 0xF3 gives 16 for its high nibble and 4 for its low
// one. An unknown limit gives 0, which no real limit can return, as the smallest is 1.
int task_limit_get(TaskLimit which) {
    if (which < 0 || which >= TASK_LIMITS) return 0;
    const LimitPlace& p = limit_places[which];
    uint8_t b = p.area()[p.index];
    return (p.shift < 0 ? b : (b >> p.shift) & 0x0F) + 1;
}

// An unknown limit is ignored and leaves config_changed alone. Otherwise the typed number is
// clamped, lowered by one and stored; callers can therefore pass whatever was typed without
// checking it.
void task_limit_set(TaskLimit which, long typed) {
    if (which < 0 || which >= TASK_LIMITS) return;
    const LimitPlace& p = limit_places[which];
    // One more than the largest stored value, 255 for a byte and 15 for a nibble, because the
    // stored value is the limit less one.
    long most = p.shift < 0 ? 256 : 16;
    // A value past the field would wrap into the other nibble or to a small limit.
    if (typed < 1) typed = 1;
    if (typed > most) typed = most;
    uint8_t* b = p.area() + p.index;
    uint8_t stored = (uint8_t)(typed - 1);
    // A nibble is cleared before the new value is put in, and its neighbour is kept: 9 typed for a
    // high nibble in a byte 0xAA stores 8 and gives 0x8A.
    if (p.shift < 0)
        *b = stored;
    else
        *b = (uint8_t)((*b & ~(0x0F << p.shift)) | (stored << p.shift));
    config_changed = 1;
}

// Runs screen 1 until screen_run returns zero or less. The variables are positional and are
// rebuilt from g_config on each pass, so a switched setting shows its new value the next time
// round. For items 4 to 16 the value shown is v[item + 1], so adding or moving a variable means
// checking the item numbers in the switch as well.
int edit_system_options() {
    // Set on entry, so the configuration counts as changed even when the user leaves without
    // touching an item. The other editors here do the same.
    config_changed = 1;
    SystemScreen s;
    // Wraps an editor without parameters as a screen callback: the three words the screen passes
    // are dropped and the editor's result is returned.
    auto cb = [](int (*f)()) { return sv_call([f](ScreenWord, ScreenWord, ScreenWord) { return (ScreenWord)f(); }); };
    // The three-way choice of crash mail: held, sent, sent at once.
    int crash = g_config.crash_mail_sent() ? (g_config.send_at_once() ? 2 : 1) : 0;
    for (;;) {
        GeneralConfig& c = g_config;
        ScreenVars v = {cb(edit_config_colours),
                        cb(edit_options_screen57),
                        cb(edit_task_limits),
                        cb(edit_nt_service),
                        cb(edit_task_limits_full),
                        flag(bit(c.log_mask(), 31)),
                        flag(bit(c.log_mask(), 29)),
                        sv_int((int32_t)c.yield_level()),
                        flag(c.gateway_own_file_messages()),
                        sv_int(crash),
                        flag(c.held_mail_goes()),
                        flag(c.request_lists_answered()),
                        flag(c.setting_1553_bit3()),
                        flag(c.file_requests_on()),
                        flag(c.nodelist_destinations()),
                        flag(c.tavfix_on()),
                        flag(c.remove_tavfix_requests()),
                        flag(c.transx_mail()),
                        cb(edit_mailer_colours),
                        cb(edit_log_switches)};
        int r = screen_run(1, &s.d, v);
        if (r <= 0) break;
        switch (r) {
        case 4:
            toggle_log_bit(31);
            break;
        case 5:
            toggle_log_bit(29);
            break;
        case 6:
            // Steps through the levels 0 to 3 and starts again: 3 becomes 0.
            c.set_yield_level((c.yield_level() + 1) % 4);
            break;
        case 7:
            c.set_gateway_own_file_messages(!c.gateway_own_file_messages());
            break;
        case 8:
            // Only the local choice moves here, 0 to 1 to 2 and back to 0; the two settings behind
            // it are written after the loop.
            crash = (crash + 1) % 3;
            break;
        case 9:
            c.set_held_mail_goes(!c.held_mail_goes());
            break;
        case 10:
            c.set_request_lists_answered(!c.request_lists_answered());
            break;
        case 11:
            c.set_setting_1553_bit3(!c.setting_1553_bit3());
            break;
        case 12:
            c.set_file_requests_on(!c.file_requests_on());
            break;
        case 13:
            c.set_nodelist_destinations(!c.nodelist_destinations());
            break;
        case 14:
            c.set_tavfix_on(!c.tavfix_on());
            break;
        case 15:
            // The setting can be switched only while tavfix is on; otherwise the item does
            // nothing.
            if (c.tavfix_on()) c.set_remove_tavfix_requests(!c.remove_tavfix_requests());
            break;
        case 16:
            // Switched first, so the tests below see the new value. Switching TransX off again
            // does not bring back the two mail settings cleared further down; they stay 0 until
            // set elsewhere.
            c.set_transx_mail(!c.transx_mail());
            if (c.transx_mail() && !c.transx_help_shown()) {
                help_open(103, 0, 0);
                c.set_transx_help_shown(1);
            }
            // With TransX carrying the mail, this system neither sends nor fetches mail itself.
            if (c.transx_mail()) {
                c.set_sends_mail(0);
                c.set_fetches_mail(0);
            }
            break;
        default:
            break;
        }
    }
    // Splits the choice into its two flags: 0 clears both, 1 sets only the first and 2 sets both.
    // A stored "at once" without "sent" is read as 0 on entry and is therefore cleared here.
    g_config.set_crash_mail_sent(crash != 0);
    g_config.set_send_at_once(crash == 2);
    return 0;
}

int edit_task_limits() {
    config_changed = 1;
    static const TaskLimit items[12] = {LIMIT_POLL_TOTAL, LIMIT_POLL_DIRLINK, LIMIT_POLL_FTP,    LIMIT_POLL_EMAIL,
                                        LIMIT_POLL_BINKP, LIMIT_POLL_NEWS,    LIMIT_SEND_TOTAL,  LIMIT_SEND_DIRLINK,
                                        LIMIT_SEND_FTP,   LIMIT_SEND_EMAIL,   LIMIT_SEND_BINKP, LIMIT_SEND_NEWS};
    SystemScreen s;
    for (;;) {
        // The variables put the two news limits last, while the item numbers count them as 6 and
        // 12 in the items table. Item 6 thus changes the eleventh variable, and the two orders
        // must not be merged.
        ScreenVars v = limit_vars({LIMIT_POLL_TOTAL, LIMIT_POLL_DIRLINK, LIMIT_POLL_FTP, LIMIT_POLL_EMAIL,
                                   LIMIT_POLL_BINKP, LIMIT_SEND_TOTAL, LIMIT_SEND_DIRLINK, LIMIT_SEND_FTP,
                                   LIMIT_SEND_EMAIL, LIMIT_SEND_BINKP, LIMIT_POLL_NEWS, LIMIT_SEND_NEWS});
        int r = screen_run(9, &s.d, v);
        if (r <= 0) break;
        if (r >= 1 && r <= 12) task_limit_set(items[r - 1], s.number());
    }
    return 0;
}

// Edits the task limits together with a few other settings on screen 7. Limits go through
// task_limit_set, switches are flipped in place, and item numbers are mapped to limits by the two
// small tables: item 12 is sends[1], the directory-link sends.
int edit_task_limits_full() {
    config_changed = 1;
    SystemScreen s;
    for (;;) {
        GeneralConfig& c = g_config;
        char octal[16];
        // Shown in octal, the base in which item 8 is read back: a stored 493 appears as 755.
        snprintf(octal, sizeof octal, "%o", c.setting_844());
        std::string octal_text = octal;
        ScreenVars v = limit_vars({LIMIT_POLL_TOTAL, LIMIT_POLL_DIRLINK, LIMIT_POLL_FTP, LIMIT_POLL_EMAIL,
                                   LIMIT_POLL_BINKP});
        v.push_back(sv_int((int32_t)c.setting_1433_low()));
        v.push_back(sv_string(&octal_text));
        for (TaskLimit t : {LIMIT_SEND_TOTAL, LIMIT_SEND_DIRLINK, LIMIT_SEND_FTP, LIMIT_SEND_EMAIL, LIMIT_SEND_BINKP})
            v.push_back(sv_int(task_limit_get(t)));
        // The setting's own buffer is handed over with its size, and no branch below copies typed
        // text back into it.
        v.push_back(sv_text(c.setting_2455_buffer(), GeneralConfig::setting_2455_size));
        v.push_back(flag(c.setting_852_bit3()));
        v.push_back(sv_int(task_limit_get(LIMIT_POLL_NEWS)));
        v.push_back(sv_int(task_limit_get(LIMIT_SEND_NEWS)));
        int r = screen_run(7, &s.d, v);
        if (r <= 0) break;
        static const TaskLimit polls[5] = {LIMIT_POLL_TOTAL, LIMIT_POLL_DIRLINK, LIMIT_POLL_FTP, LIMIT_POLL_EMAIL,
                                           LIMIT_POLL_BINKP};
        static const TaskLimit sends[5] = {LIMIT_SEND_TOTAL, LIMIT_SEND_DIRLINK, LIMIT_SEND_FTP, LIMIT_SEND_EMAIL,
                                           LIMIT_SEND_BINKP};
        if (r >= 1 && r <= 5) task_limit_set(polls[r - 1], s.number());
        if (r == 6) task_limit_set(LIMIT_POLL_NEWS, s.number());
        // Cycles through 0, 1 and 2.
        if (r == 7) c.set_setting_1433_low((c.setting_1433_low() + 1) % 3);
        // Reading stops at the first character that is not an octal digit, and text without digits
        // gives 0. The mask keeps 16 bits, so 177777 is the largest value and 200000 wraps to 0.
        if (r == 8) c.set_setting_844((uint32_t)strtoul(s.area, nullptr, 8) & 0xFFFF);
        if (r == 10) c.set_setting_852_bit3(!c.setting_852_bit3());
        if (r >= 11 && r <= 15) task_limit_set(sends[r - 11], s.number());
        if (r == 16) task_limit_set(LIMIT_SEND_NEWS, s.number());
    }
    return 0;
}

// Edits the task limits and installs or removes the service on screen 8. Without a service manager
// the user gets a message, but the screen still opens and the limits can be edited; only item 13
// is then without effect.
int edit_nt_service() {
    config_changed = 1;
    ServiceManager m;
    if (!service_manager_open(&m)) message_box_wait_key("%s", cfg_message(312));
    SystemScreen s;
    static const TaskLimit items[12] = {LIMIT_POLL_TOTAL, LIMIT_POLL_DIRLINK, LIMIT_POLL_FTP,    LIMIT_POLL_EMAIL,
                                        LIMIT_POLL_BINKP, LIMIT_POLL_NEWS,    LIMIT_SEND_TOTAL,  LIMIT_SEND_DIRLINK,
                                        LIMIT_SEND_FTP,   LIMIT_SEND_EMAIL,   LIMIT_SEND_BINKP, LIMIT_SEND_NEWS};
    // Kept between passes and renewed only after item 13, so redrawing the screen does not query
    // the service manager again.
    int installed = service_installed(m);
    int state = installed ? service_state(m) : 0;
    for (;;) {
        ScreenVars v = limit_vars({LIMIT_POLL_TOTAL, LIMIT_POLL_DIRLINK, LIMIT_POLL_FTP, LIMIT_POLL_EMAIL,
                                   LIMIT_POLL_BINKP, LIMIT_SEND_TOTAL, LIMIT_SEND_DIRLINK, LIMIT_SEND_FTP,
                                   LIMIT_SEND_EMAIL, LIMIT_SEND_BINKP});
        v.push_back(flag(m.open));
        v.push_back(sv_int(task_limit_get(LIMIT_POLL_NEWS)));
        v.push_back(sv_int(task_limit_get(LIMIT_SEND_NEWS)));
        v.push_back(flag(installed));
        v.push_back(sv_int(state));
        int r = screen_run(8, &s.d, v);
        if (r <= 0) break;
        if (r >= 1 && r <= 12) task_limit_set(items[r - 1], s.number());
        if (r == 13 && m.open) {
            if (!installed) {
                // A failed install is checked against what is really there, so a service that
                // exists anyway is shown as installed and the next press removes it.
                installed = service_install(m, config_home_dir()) || service_installed(m);
            } else {
                // A failed removal leaves the service marked as installed.
                installed = !service_remove(m);
            }
            state = installed ? service_state(m) : 0;
        }
    }
    return 0;
}

int edit_options_screen57() {
    config_changed = 1;
    SystemScreen s;
    for (;;) {
        GeneralConfig& c = g_config;
        int r = screen_run(57, &s.d, {flag(c.setting_1523_bit3()), flag(c.setting_1343_bit1())});
        if (r <= 0) break;
        if (r == 1) c.set_setting_1523_bit3(!c.setting_1523_bit3());
        if (r == 2) c.set_setting_1343_bit1(!c.setting_1343_bit1());
    }
    return 0;
}

int edit_log_switches() {
    config_changed = 1;
    // Gives both the display order and the item order: item 1 switches bit 24, item 2 bit 22.
    static const int bits[6] = {24, 22, 23, 28, 27, 25};
    SystemScreen s;
    for (;;) {
        GeneralConfig& c = g_config;
        uint16_t limit = c.mail_size_limit_kb();
        ScreenVars v;
        for (int b : bits) v.push_back(flag(bit(c.log_mask(), b)));
        v.push_back(sv_u16(&limit));
        int r = screen_run(10, &s.d, v);
        // Written back before the exit test; otherwise a limit changed just before leaving would
        // be lost.
        c.set_mail_size_limit_kb(limit);
        if (r <= 0) break;
        if (r >= 1 && r <= 6) toggle_log_bit(bits[r - 1]);
    }
    return 0;
}

int edit_options_screen6() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    // With no days of records kept, the dupe check is switched off before the screen is first
    // shown.
    if (c.record_keep_days() == 0) c.set_dupe_check(0);
    SystemScreen s;
    for (;;) {
        // Stored from 0 to 7 but shown from 1 to 8. Item 1 takes the one off again after clamping:
        // 5 typed stores 4, 0 stores 0 and 9 stores 7.
        ScreenVars v = {sv_int((int32_t)c.partial_rerequests() + 1), sv_int((int32_t)c.record_keep_days()),
                        flag(c.dupe_check()),
                        flag(c.default_node_receipts()),
                        sv_int(c.partial_retry_hours()),
                        sv_int(c.mail_settings_856()),
                        flag(c.partial_expiry_all())};
        int r = screen_run(6, &s.d, v);
        if (r <= 0) break;
        long n = s.number();
        switch (r) {
        case 1:
            c.set_partial_rerequests((uint32_t)(n < 1 ? 0 : n > 8 ? 7 : n - 1));
            break;
        case 2:
            c.set_record_keep_days((uint32_t)(n < 0 ? 0 : n > 63 ? 63 : n));
            break;
        case 3:
            c.set_dupe_check(!c.dupe_check());
            break;
        case 4:
            c.set_default_node_receipts(!c.default_node_receipts());
            break;
        case 5:
            c.set_partial_retry_hours((uint32_t)(n < 0 ? 0 : n > 255 ? 255 : n));
            break;
        case 6:
            c.set_mail_settings_856((uint32_t)(n < 0 ? 0 : n > 255 ? 255 : n));
            break;
        case 7:
            c.set_partial_expiry_all(!c.partial_expiry_all());
            break;
        default:
            break;
        }
    }
    return 0;
}

int edit_options_screen13() {
    config_changed = 1;
    SystemScreen s;
    for (;;) {
        GeneralConfig& c = g_config;
        uint16_t trim = c.log_limit_kb();
        ScreenVars v;
        // Items 1 to 8 are log mask bits 0 to 7, hence r - 1 below. Item 9 has no branch, as the
        // size limit is written back through trim after each pass.
        for (int b = 0; b < 8; b++) v.push_back(flag(bit(c.log_mask(), b)));
        v.push_back(sv_u16(&trim));
        v.push_back(flag(c.trim_log()));
        v.push_back(flag(c.crlf_lines()));
        v.push_back(flag(c.editing_level() != 3));
        int r = screen_run(13, &s.d, v);
        c.set_log_limit_kb(trim);
        if (r <= 0) break;
        if (r >= 1 && r <= 8) toggle_log_bit(r - 1);
        if (r == 10) c.set_trim_log(!c.trim_log());
        if (r == 11) c.set_crlf_lines(!c.crlf_lines());
    }
    return 0;
}
