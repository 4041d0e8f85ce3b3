// The scheduler's key screens while the console screen is on, and what of them the tests reach.
#pragma once

#include <cstdint>
#include <string>

void server_screen();
void queue_screen();
int event_choice_screen(); // the chosen event's number from 1, 0 for none
// mode 1 poll, 0 send; 1 when something was marked (the run state reset, marks and ActionWord set).
int address_action_screen(int mode, uint32_t* poll_mask);
struct HistoryView {
    const char* name;
    // Byte 89 of the records to show, 0 all. Negative (its absolute value): the viewer runs as a thread of
    // its own, started with a record made by new, which it deletes at the end.
    int filter;
};
void view_history_file(HistoryView* view);

// A word typed at the address prompt, completed with the first own address when it has no zone: "%i:%s"
// (zone) when it has a slash, else "%i:%i/%s" (zone and net) unless it holds a pattern character. Without
// own addresses, as typed.
std::string address_prompt_pattern(const std::string& word);
