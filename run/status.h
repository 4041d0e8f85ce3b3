// The console screen of tavw: its start, the status window of the scheduler, the log window, the
// start-up panel and the server panels. Without a console screen (no terminal, or switched off) these
// do nothing and the log goes to the file and, when configured, to standard output.
#pragma once

#include <cstdint>

struct ConsoleWindow;

// Starts the console screen when the configuration asks for it (title and banner row), else prints
// the banner on standard output. Called once by the main program.
void console_start(bool event_mode);
// 1 while the console screen is on.
int log_screen_on();

// Opens the status window (handed back in *window, null without a screen) and, once per run, the log
// window. Sets the thread numbers of the log lines when more than one task thread may run.
void status_window_open(ConsoleWindow** window);
// Refreshes the values: the event line (letter 0: none; seconds < 0: due), the activity text and the
// six server status texts (FTP, binkp, ident, SMTP, POP3, finger; null: left as they are).
void status_window_update(ConsoleWindow* window, char event_letter, const char* activity, long seconds,
                          const char* const* server_texts);
// The start-up panel, once at the end of the first start-up.
void start_panel();
// A server listener's panel with its title; not kept, it stays until other windows cover it.
void server_status_panel(const char* title, uint8_t group);
