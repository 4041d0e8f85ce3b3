// Stand-ins for functions that later work builds on the mail and news side. Each has its final
// signature and does only what its callers need to run: no news connection. The work that builds the
// real function removes it from here.
#include "control/standins.h"

void nntp_quit(void*) {}
