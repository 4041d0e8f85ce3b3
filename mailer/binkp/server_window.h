// The binkp listener on the console screen: the server window with its last caller and the rows of
// the answered sessions, and the session window of each answered call.
#pragma once

#include <netinet/in.h>

struct ConsoleWindow;

enum : int { BINKP_DISPLAY_SLOTS = 9 };

// The server window (rows 2-18, hotkey F3, group 2) with its labels; null without the console screen.
ConsoleWindow* binkp_server_window_open();
void binkp_server_window_close(ConsoleWindow* window);
// An accepted call: the time and the caller after their labels, and the caller in the first free
// display slot, which is taken (-1 when all nine are in use).
int binkp_display_slot_take(ConsoleWindow* server, const sockaddr_in& peer);
// The session in the slot has ended: its row is blanked at the next poll.
void binkp_display_slot_free(int slot);
// The listener's pass: blanks the rows of freed slots and reads a key of the server window (Alt+X
// asks the program to end, F9 shows the history file of the answered sessions filtered by its kind).
void binkp_server_window_poll(ConsoleWindow* server, const char* history_file, int history_kind);

// The session window of an answered call in a display slot (rows 2-18, hotkey the digit "1" plus the
// slot number, group 2; separators in rows 5, 9 and 13, status lines from row 14); null without the
// console screen or a slot.
ConsoleWindow* binkp_answer_window_open(int slot);
// A status line of the answered session; the caller's "SYS", "ZYZ" and "LOC" lines also fill rows 2-4.
void binkp_answer_status(void* window, const char* text);
