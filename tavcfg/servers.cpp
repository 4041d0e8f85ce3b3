// The servers menu, the binkp listener's form and the finger record.
#include "tavcfg/servers.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/config/config_internal.h"
#include "core/config/mailserver.h"
#include "core/config/servers.h"
#include "core/console/widgets.h"
#include "core/os/os.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

enum : uint32_t { MSG_WRITE_FAILED = 2420 };

void close_form(ScreenDescriptor* d) {
    if (d->window) window_close(d->window);
    d->window = nullptr;
    screen_free(d);
}

ScreenVar callback(ScreenWord (*f)(ScreenWord, ScreenWord, ScreenWord)) {
    return sv_call([f](ScreenWord a, ScreenWord b, ScreenWord c) { return f(a, b, c); });
}

// The ident user id on screen 44: Enter takes the typed text, Esc leaves it.
void edit_ident_user(ServerConfig* head) {
    ScreenDescriptor d;
    char work[1025] = {};
    d.work_area = work;
    d.work_size = sizeof work;
    char text[80];
    snprintf(text, sizeof text, "%s", head->ident_user());
    if (screen_run(44, &d, {sv_text(text, sizeof text)}) == 1) head->set_ident_user(work);
    close_form(&d);
}

// The finger record at the head of mail.tav: 8 bytes, or the defaults when the file has fewer (false).
bool read_finger_record(FingerSettings* r) {
    char path[600];
    std::vector<uint8_t> data;
    finger_settings_defaults(r, 0);
    if (!config_home_path(path, sizeof path, "mail.tav") ||
        config_load_file_limited(path, &data, SERVER_FILE_MAX) != 1 || data.size() < FINGER_SETTINGS_SIZE)
        return false;
    memcpy(r->bytes, data.data(), FINGER_SETTINGS_SIZE);
    return true;
}

// The record written over the first 8 bytes of mail.tav, the rest of the file as it is (a new file
// holds the record alone). The whole file is replaced, so a failure keeps the old one.
int write_finger_record(const FingerSettings& r) {
    char path[600], temp[600];
    if (!config_home_path(path, sizeof path, "mail.tav") || !config_home_path(temp, sizeof temp, "mail.tmp"))
        return 0;
    std::vector<uint8_t> data;
    if (config_load_file_limited(path, &data, SERVER_FILE_MAX) < 0) return 0;
    if (data.size() < FINGER_SETTINGS_SIZE) data.resize(FINGER_SETTINGS_SIZE);
    memcpy(data.data(), r.bytes, FINGER_SETTINGS_SIZE);
    // mail.tav holds nothing secret (the passwords are in mailuser.tav), but it was 0600 from the first
    // save of the mail server editor on: keep that.
    return config_replace_file(path, temp, data.data(), data.size(), true);
}

} // namespace

int ask_save_question() {
    return ask_question(3);
}

int ask_question(uint32_t message) {
    int answer = ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(message));
    // No key can come any more: leave as "No" does, instead of showing the form again for ever.
    if (answer < 0 && !console_input_open()) return 0;
    return answer;
}

void show_write_failure(const char* file) {
    message_box_wait_key(cfg_message(MSG_WRITE_FAILED), file);
}

int server_edit_line(ConsoleWindow* w, int row, int column, std::string* text, int max, int width,
                     const char* filter) {
    char buffer[1024];
    snprintf(buffer, sizeof buffer, "%s", text->c_str());
    window_text_at(w, w->inner_top + row, w->inner_left + column, "", width, scheme_byte(SCHEME_EDITOR));
    window_goto_abs(w, w->inner_top + row, w->inner_left + column);
    InputField field{buffer, max < 1023 ? max : 1023, width, filter, INPUT_REPLACE, w};
    if (edit_input_line(&field) != KEY_ENTER) return 0;
    *text = buffer;
    return 1;
}

int display_condition_a() {
    return g_config.editing_level() == 0;
}

int display_condition_b() {
    return (g_config.editing_level() & 2) == 0;
}

int edit_servers() {
    ServerFile file;
    load_server_file(&file);
    ServerConfig head = file.head;
    ScreenDescriptor d;
    for (;;) {
        auto bit = [&](int b) { return sv_int((head.switches() >> b) & 1); };
        ScreenVars vars = {bit(1), callback(edit_ftp_server),        bit(3),
                           bit(4), callback(edit_mail_server),       bit(0),
                           bit(2), callback(edit_server_general),    sv_text(head.ident_user_buffer(), 80),
                           bit(5), callback(edit_mail_server_head)};
        int r = screen_run(43, &d, vars);
        if (r <= 0) break;
        static const int toggles[] = {-1, 1, -1, 3, 4, -1, 5, -1, 0, -1, 2};
        if (r < (int)(sizeof toggles / sizeof toggles[0]) && toggles[r] >= 0)
            head.set_switches(head.switches() ^ (1u << toggles[r]));
        if (r == 9) edit_ident_user(&head);
    }
    close_form(&d);
    // Written only when changed; the file as it is now (the listener's form may have saved its block
    // meanwhile) keeps everything behind the head.
    if (memcmp(head.bytes, file.head.bytes, SERVER_HEAD_SIZE) != 0 && !save_server_head(head))
        show_write_failure("server.tav");
    return 0;
}

ScreenWord edit_server_general(ScreenWord, ScreenWord, ScreenWord) {
    ServerFile file;
    load_server_file(&file);
    const BinkpListenerConfig before = file.binkp;
    BinkpListenerConfig b = file.binkp;
    std::string listen = file.listen;
    bool line_replaced = false;
    int32_t policy = int32_t(b.caller_policy());
    ScreenDescriptor d;
    char work[1025] = {};
    d.work_area = work;
    d.work_size = sizeof work;
    for (;;) {
        // The screen works on copies of the record's numbers (the image has no aligned words).
        uint16_t port = uint16_t(b.port()), block = uint16_t(b.block_size()), trim = uint16_t(b.history_trim());
        uint8_t timeout = uint8_t(b.timeout_seconds()), kind = uint8_t(b.history_kind());
        int32_t reverse = int32_t(b.reverse_dns());
        ScreenVars vars = {sv_u16(&port),      sv_text(b.domain_buffer(), 80),        sv_u16(&block),
                           sv_byte(&timeout),  sv_text(b.history_file_buffer(), 160), sv_byte(&kind),
                           sv_u16(&trim),      sv_int_ref(&policy),                   sv_int_ref(&reverse),
                           sv_int(display_condition_a()), sv_string(&listen)};
        int r = screen_run(50, &d, vars);
        b.set_port(port);
        b.set_block_size(block);
        b.set_history_trim(trim);
        b.set_timeout_seconds(timeout);
        b.set_history_kind(kind);
        if (r == 4) policy = (policy + 1) % 3;
        if (r == 8) b.set_reverse_dns(b.reverse_dns() ^ 1);
        if (r == 10) {
            // The line typed in replaces the old one: a change even when it reads the same.
            listen = work;
            line_replaced = true;
        }
        if (r != 0) continue;
        b.set_caller_policy(uint32_t(policy) & 3);
        if (!line_replaced && memcmp(b.bytes, before.bytes, BINKP_LISTENER_SIZE) == 0) break;
        int answer = ask_save_question();
        if (answer < 0) continue;
        if (answer == 1 && !save_binkp_listener(b, listen)) show_write_failure("server.tav");
        break;
    }
    close_form(&d);
    return 0;
}

ScreenWord edit_mail_server_head(ScreenWord, ScreenWord, ScreenWord) {
    FingerSettings r;
    // Without mail.tav there is always something to save: the record itself.
    bool on_file = read_finger_record(&r);
    FingerSettings before = r;
    ScreenDescriptor d;
    for (;;) {
        uint16_t port = uint16_t(r.port());
        auto bit = [&](int n) { return sv_int(int32_t(r.reply_options() & (1u << n))); };
        ScreenVars vars = {sv_u16(&port), bit(0), bit(1), bit(2), bit(3), bit(4)};
        int result = screen_run(65, &d, vars);
        r.set_port(port);
        if (result >= 2 && result <= 6) r.set_reply_options(r.reply_options() ^ (1u << (result - 2)));
        if (result != 0) continue;
        if (on_file && memcmp(r.bytes, before.bytes, FINGER_SETTINGS_SIZE) == 0) break;
        int answer = ask_save_question();
        if (answer < 0) continue;
        if (answer == 1) {
            r.set_stamp(uint32_t(clock_now()));
            if (!write_finger_record(r)) show_write_failure("mail.tav");
        }
        break;
    }
    close_form(&d);
    return 0;
}
