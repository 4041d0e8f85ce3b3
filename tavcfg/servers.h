// The servers menu (server.tav's switches, the ident user id), the binkp listener's form and the finger
// record at the head of mail.tav; and what the server editors share: the save question and the
// display conditions of the editing level.
#pragma once

#include "tavcfg/screen.h"

#include <cstdint>

int edit_servers();
// Screen callbacks of the servers menu (their arguments are not used).
ScreenWord edit_server_general(ScreenWord, ScreenWord, ScreenWord);
ScreenWord edit_mail_server_head(ScreenWord, ScreenWord, ScreenWord);
// The mail server and FTP server editors (tavcfg/mailserver.cpp, tavcfg/ftpserver.cpp).
ScreenWord edit_mail_server(ScreenWord, ScreenWord b, ScreenWord c);
ScreenWord edit_ftp_server(ScreenWord, ScreenWord, ScreenWord);

// The save question of an editor that writes its own file: 1 save and leave, 0 leave, -1 back to the form.
int ask_save_question();
// A file that could not be written: the message names it; the old file is kept.
void show_write_failure(const char* file);
// Display condition A: the editing level (bits 6-7 of main-record byte 1367) is 0; B: its bit 7 is clear.
int display_condition_a();
int display_condition_b();
