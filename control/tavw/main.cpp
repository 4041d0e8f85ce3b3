// tavw: the Corvane mailer and gateway.
#include "control/mainprog.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    int rc = tavw_main(argc, argv);
    // The orderly shutdown has run; end without static destructors while detached threads may still sleep.
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
