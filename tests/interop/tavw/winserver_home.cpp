// tavw_winserver_home HOME FILES: turns a home made ready for binkp (tavw_binkp_home) into one beside
// the WinServer system: MailerKind 13 with the access option, its queue files in the semaphore
// directory "wc:\sem\" of the WinServer store, its mail bundles in the local directory FILES.
#include "core/config/config.h"
#include "core/config/writer.h"
#include "mailer/outbound/scan.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "Usage: tavw_winserver_home HOME FILES\n");
        return 2;
    }
    config_set_home(argv[1]);
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.set_mailer_kind(MAILER_WINSERVER);
    g_config.set_use_winserver(1);
    g_config.set_semaphore_dir("wc:\\sem\\");
    std::string files = std::string(argv[2]) + "/";
    g_config.set_second_mailer_dir(files.c_str());
    g_config.set_tic_dir(g_config.inbound_dir());
    return save_general_config() ? 0 : 1;
}
