// Stand-ins for what later work builds on the mail and news side (see standins.cpp): each has its
// final signature and does only what its callers need to run.
#pragma once

// The kept client connection of the news tasks.
void nntp_quit(void* connection);
