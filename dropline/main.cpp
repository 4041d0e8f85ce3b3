// dropline: counts down and then ends the dial-up line.
#include "dropline/timer.h"

#include <climits>
#include <unistd.h>

int main(int argc, char** argv) {
    // The INI file sits beside the program itself, wherever it was started from.
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    self[len > 0 ? len : 0] = 0;
    return dropline_main(argc, argv, len > 0 ? self : argv[0]);
}
