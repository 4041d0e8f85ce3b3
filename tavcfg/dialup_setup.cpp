// The dial-up screen (wdialup.tav and the network time-outs) and the system's identity.
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/sysedit.h"
#include "tavcfg/tavcfg.h"

#include "control/dialup.h"
#include "core/config/config.h"
#include "core/config/dialup.h"
#include "core/console/widgets.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

// Runs two setup screens, one for dialling and time-outs and one for the system's identity. The
// dial-up screen works on two stores: g_config, changed as the user goes, and a DialupConfig that
// is loaded on entry and saved on leaving. Both functions mark the configuration as changed on
// entry, whatever the user does then, and leaving a screen does not undo edits.
const int SECRET_SHOWN = 1;

void pick_phonebook_entry(DialupConfig* dc) {
    std::vector<std::string> names = ppp_phonebook_entries();
    if (names.empty()) {
        message_box_wait_key("%s", cfg_message(126));
        return;
    }
    std::vector<const char*> items;
    int initial = 0;
    for (size_t i = 0; i < names.size(); i++) {
        items.push_back(names[i].c_str());
        // The entry in use is preselected; if it is no longer in the phone book, the list starts
        // at the top.
        if (names[i] == dc->entry()) initial = (int)i;
    }
    int chosen = pick_list(items.data(), (int)items.size(), 8, 30, 12, 0, initial);
    // The list counts from 1. Leaving it without a choice keeps the present entry.
    if (chosen > 0) dc->set_entry(items[(size_t)chosen - 1]);
}

} // namespace

// 30 is stored as 0, 90 as 30 and 400 as 255. The limits have to come before the cast, as 316 - 60
// = 256 would wrap to 0.
uint8_t timeout_store(long seconds) {
    // The byte holds seconds - 60: what does not fit is the nearest time that does.
    if (seconds < 60) seconds = 60;
    if (seconds > 315) seconds = 315;
    return (uint8_t)(seconds - 60);
}

int edit_dialup() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    DialupConfig dc;
    // When loading fails, the screen starts from the defaults, with automatic dialling and hanging
    // up switched on.
    if (!load_dialup_config(&dc)) {
        dc = DialupConfig{};
        c.set_auto_dial(1);
        c.set_auto_hangup(1);
    }
    bool available = dialup_provider_find() != nullptr;
    // Without a provider dialling is switched off here, and item 3 below does not switch it on
    // again.
    if (!available) c.set_dial_up(0);
    SystemScreen s;
    for (;;) {
        // The screen edits these bytes through their addresses, so they live in locals for one
        // pass and are copied back right after it, before the exit is tested. A value typed just
        // before leaving is thus kept.
        uint8_t retries = dc.retries(), delay = dc.delay_seconds(), keepalive = c.keepalive_seconds();
        ScreenVars v = {sv_int(available ? 8 : 0),
                        sv_int(c.connect_timeout_extra() + 60),
                        sv_int((int32_t)c.dial_up()),
                        sv_int((int32_t)c.auto_dial()),
                        sv_int((int32_t)c.auto_hangup()),
                        sv_byte(&retries),
                        sv_byte(&keepalive),
                        sv_text(dc.user_buffer(), DialupConfig::user_size),
                        sv_text(dc.password_buffer(), DialupConfig::password_size),
                        sv_text(dc.entry_buffer(), DialupConfig::entry_size),
                        sv_int(show_secrets ? SECRET_SHOWN : 0),
                        sv_byte(&delay),
                        sv_int(c.idle_timeout_extra() + 60),
                        sv_int((int32_t)dc.any_connection())};
        int r = screen_run(34, &s.d, v);
        dc.set_retries(retries);
        dc.set_delay_seconds(delay);
        c.set_keepalive_seconds(keepalive);
        if (r <= 0) break;
        switch (r) {
        case 1:
            // The screen shows the stored byte plus 60 and timeout_store takes the 60 off again:
            // 70 typed is stored as 10 and shown as 70.
            c.set_connect_timeout_extra(timeout_store(s.number()));
            break;
        case 2:
            c.set_idle_timeout_extra(timeout_store(s.number()));
            break;
        case 3:
            if (available) c.set_dial_up(!c.dial_up());
            break;
        case 4:
            c.set_auto_dial(!c.auto_dial());
            break;
        case 5:
            c.set_auto_hangup(!c.auto_hangup());
            break;
        case 11:
            pick_phonebook_entry(&dc);
            break;
        case 12:
            dc.set_any_connection(!dc.any_connection());
            break;
        default:
            break;
        }
    }
    // No entry, no line to dial.
    if (!dc.entry()[0]) c.set_dial_up(0);
    // A failed save is reported and nothing more; the changes in g_config stand and the result is
    // still 0.
    if (!save_dialup_config(dc)) message_box_wait_key("%s", cfg_message(127));
    return 0;
}

int edit_system_identity() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    SystemScreen s;
    s.d.flags |= SCREEN_REDRAW_ALL;
    for (;;) {
        // The text fields work directly on the buffers in g_config, with the buffer sizes as their
        // limits.
        ScreenVars v = {sv_text(c.sysop_name_buffer(), GeneralConfig::sysop_name_size),
                        sv_text(c.system_name_buffer(), GeneralConfig::system_name_size),
                        sv_int((int32_t)c.editing_level()),
                        sv_text(c.config_password_buffer(), GeneralConfig::config_password_size),
                        sv_int(show_secrets ? SECRET_SHOWN : 0),
                        sv_text(c.location_buffer(), GeneralConfig::location_size),
                        sv_text(c.nodelist_flags_buffer(), GeneralConfig::nodelist_flags_size)};
        int r = screen_run(58, &s.d, v);
        if (r <= 0) break;
        // The level runs through 0 to 3, and after 3 comes 0.
        if (r == 6) c.set_editing_level((c.editing_level() + 1) % 4);
    }
    // The password is compared without regard to case: it is kept in lower case.
    for (char* p = c.config_password_buffer(); *p; p++) *p = (char)tolower((unsigned char)*p);
    return 0;
}
