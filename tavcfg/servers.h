// The servers menu (server.tav's switches, the ident user id), the binkp listener's form and the finger
// record at the head of mail.tav; and what the server editors share: the save question and the
// display conditions of the editing level.
#pragma once

#include "tavcfg/screen.h"

#include <cstdint>
#include <string>

int edit_servers();
// Screen callbacks of the servers menu (their arguments are not used).
ScreenWord edit_server_general(ScreenWord, ScreenWord, ScreenWord);
ScreenWord edit_mail_server_head(ScreenWord, ScreenWord, ScreenWord);
// The mail server and FTP server editors (tavcfg/mailserver.cpp, tavcfg/ftpserver.cpp).
ScreenWord edit_mail_server(ScreenWord, ScreenWord b, ScreenWord c);
ScreenWord edit_ftp_server(ScreenWord, ScreenWord, ScreenWord);

// The save question of an editor that writes its own file: 1 save and leave, 0 leave, -1 back to the form.
int ask_save_question();
// Any such question with messages 1 and 2 as its choices: 1, 0, or -1 for Esc (0 once no key can come).
int ask_question(uint32_t message);
// A file that could not be written: the message names it; the old file is kept.
void show_write_failure(const char* file);
// Edits a text on a line of a list window (region row, 1-based column); the first key typed replaces the
// text. 1 taken with Enter, 0 Esc.
int server_edit_line(ConsoleWindow* w, int row, int column, std::string* text, int max, int width,
                     const char* filter);
// Display condition A: the editing level (bits 6-7 of main-record byte 1367) is 0; B: its bit 7 is clear.
int display_condition_a();
int display_condition_b();
