// Stand-ins for what later work builds on the mail and news side (see standins.cpp): each has its
// final signature and does only what its callers need to run.
#pragma once

// Servers: state bytes 0 running, 1 stop requested, 2 stopped.
void ident_server_thread(void* user_id_copy);
// The kept client connection of the news tasks.
void nntp_quit(void* connection);
