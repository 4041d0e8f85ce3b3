// tavw_console_on HOME: switches the console screen on in HOME's general.tav (for the terminal tests).
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/writer.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: tavw_console_on HOME\n");
        return 2;
    }
    config_set_home(argv[1]);
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.set_console_on(1);
    return save_general_config() ? 0 : 1;
}
