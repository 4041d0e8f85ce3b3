// The system screens of the configuration program: options and task limits with the service installer,
// colour schemes, events, the FTN address tables, mailer setup, dial-up and the system's identity. Each
// entry runs its screens of tavcfg.dat over the loaded configuration and sets config_changed where the
// main record or the dial-up record is concerned.
#pragma once

#include "tavcfg/screen.h"

#include "core/config/events.h"

#include <cstddef>
#include <cstdint>
#include <string>

// A screen run again and again over the same descriptor, with a work area of its own for the fields
// whose text the editor converts.
struct SystemScreen {
    ScreenDescriptor d;
    char area[1024] = {};
    SystemScreen() {
        d.work_area = area;
        d.work_size = sizeof area;
    }
    ~SystemScreen() {
        if (d.window) window_close(d.window);
    }
    SystemScreen(const SystemScreen&) = delete;
    SystemScreen& operator=(const SystemScreen&) = delete;
    long number() const { return strtol(area, nullptr, 10); }
};

// --- System options (screens 1, 6, 7, 8, 9, 10, 13, 57) ---
// The task limit of one kind: a nibble or a whole byte of the main record, shown and typed as stored + 1.
enum TaskLimit : int {
    LIMIT_POLL_TOTAL,
    LIMIT_POLL_DIRLINK,
    LIMIT_POLL_FTP,
    LIMIT_POLL_EMAIL,
    LIMIT_POLL_BINKP,
    LIMIT_POLL_NEWS,
    LIMIT_SEND_TOTAL,
    LIMIT_SEND_DIRLINK,
    LIMIT_SEND_FTP,
    LIMIT_SEND_EMAIL,
    LIMIT_SEND_BINKP,
    LIMIT_SEND_NEWS,
    TASK_LIMITS
};
int task_limit_get(TaskLimit which);
// Clamped to 1-16 for a kind and 1-256 for a total.
void task_limit_set(TaskLimit which, long typed);
int edit_system_options();
int edit_task_limits();
int edit_task_limits_full();
int edit_nt_service();
int edit_options_screen57();
int edit_log_switches();
int edit_options_screen6();
int edit_options_screen13();

// --- Colour schemes (screens 11, 12, 59) ---
enum : int { MAILER_SCHEME_SIZE = 16, CSF_CONFIG = 1, CSF_MAILER = 2 };
extern const uint8_t builtin_mailer_scheme[MAILER_SCHEME_SIZE];
int edit_config_colours();
int edit_mailer_colours();
int choose_colour_scheme_file(int kind, uint8_t* scheme, size_t size);
// The attribute after one arrow key (Left/Right by 1, Up/Down by 16, modulo 256).
uint8_t colour_step(uint8_t attribute, uint32_t key);
int pick_colour(int attribute);
// Saving: the name with ".csf" appended when it does not end so; "" when the result would pass 255
// characters.
std::string csf_file_name(const char* typed);
// Writes kind and scheme; 1 written.
int csf_save(const char* path, int kind, const uint8_t* scheme, size_t size);
// 1 read into scheme; 0 cannot be opened; -1 another kind; -2 too short.
int csf_load(const char* path, int kind, uint8_t* scheme, size_t size);

// --- Events (screen 5) ---
int edit_events();
// A typed time: "h:m" or minutes alone, minutes carried into the hours, hours modulo 24.
void event_time_parse(const char* text, int* hours, int* minutes);
// 1 when an interval fits the start (start + interval before 24:00).
int event_interval_fits(int start_hour, int start_minute, int hours, int minutes);
std::string format_event_days(uint8_t day_mask, uint32_t month_days, int width);
std::string event_line(const EventRecord& e);
// The copy's letter after the source's; 0 when no letter is free (0 and 255 are never given).
uint8_t event_copy_letter(const EventList& list, int count, uint8_t source);
int edit_event(ConsoleWindow* window, int row, EventRecord* e);
void edit_event_days(uint8_t* day_mask, uint32_t* month_days);

// --- FTN addresses (screen 23), the zone map and the domain table ---
int edit_ftn_addresses();
int edit_zone_map();
int edit_domains();
// Applies one renumbering to every address of the configuration that can name a domain.
void domain_renumber(int position, int delta, uint16_t zone, int target);
// Sorts the domain table by zone and name and renumbers every reference to follow its entry.
void domains_sort();
// 1 when gateway.tav was written by the walks since the program started.
int address_walk_gateway_written();

// --- Mailer setup (screens 4, 3, 37, 86, 39, 40, 87, 41, 42, 73, 74) ---
int edit_mailer_setup();
int edit_directories();
int edit_mailer_type();
// Screen 39: the accounts and spools of mail in and out.
int edit_mail_accounts_inout();
// Screens 40 and 87 (own request server or external processor) with 41.
int edit_request_setup();
// The environment defaults of screen 37 (outbound) and after the choice of a mailer type.
void mailer_outbound_default();
void mailer_type_defaults(int type);
int edit_archivers();
int edit_decompressors();
int edit_drive_setup();
// Deleting archiver `index` (0-based) of list kind 1-4: every node's choice that named it becomes 0,
// later ones move down by one. The changed options records are written back. Returns the nodes changed.
int archiver_renumber_nodes(int kind, int index);
// Moves the busy flag to a new flag directory: taken there first, then the old one let go. 0 when
// the new directory holds a flag already (message 150) or it cannot be made; nothing is changed then.
int move_flag_directory(const char* new_dir);

// --- Dial-up and identity (screens 34, 58) ---
int edit_dialup();
int edit_system_identity();
// Seconds typed for a time-out, stored as seconds - 60 in a byte (60-315).
uint8_t timeout_store(long seconds);
