// The window of a listening server: the session count, the last client and its time, nine display slots,
// and the session windows that open in them. The servers differ only in their texts and keys.
#pragma once

#include "core/console/console.h"

struct ListenerSet;

#include <atomic>
#include <cstdint>

enum : int { SERVER_WINDOW_SLOTS = 9 };

struct ServerWindow {
    uint16_t key;                     // the window's hot key
    uint8_t group;                    // its window group
    const char* (*message)(uint32_t); // the server's own texts, by the numbers below
    uint32_t count_text, client_text, time_text, slot_text, panel_text;
    std::atomic<uint32_t> sessions{0};
    std::atomic<bool> slot_used[SERVER_WINDOW_SLOTS] = {};
    std::atomic<bool> refresh{false};
};

// Null when the screen is off.
ConsoleWindow* server_window_open(ServerWindow* s);
// The first free slot for an accepted client, shown with the time; -1 when none is free.
int server_window_slot_take(ServerWindow* s, ConsoleWindow* w, uint32_t address);
void server_window_slot_free(ServerWindow* s, int slot);
// Redraws freed slots and the count when asked; Alt+X asks the program to end.
void server_window_poll(ServerWindow* s, ConsoleWindow* w);
// A session's window in its slot: the client, then its lines scrolling below row 4.
ConsoleWindow* server_session_window_open(const ServerWindow* s, int slot, const char* client);

// Accepts clients until serving() turns false: the status line shows the session count (the server's
// text status_text), the window is polled, a client the accept guard turns away is closed, and every
// other goes to start with a slot of the window and the next session number. start returns 0 when the
// session's thread did not start; its slot and number are then given back and the client closed.
void server_accept_clients(ServerWindow* s, ConsoleWindow* w, ListenerSet* set, int wake_fd, int (*serving)(),
                           void (*status)(const char*), uint32_t status_text,
                           int (*start)(int fd, uint32_t address, int slot, uint32_t number, void* context),
                           void* context);
