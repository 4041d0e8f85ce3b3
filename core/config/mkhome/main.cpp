// tavmkhome HOME: makes a home directory that tavw starts on, with the defaults of a new
// configuration and the directories under HOME. tav.dat, tavcfg.dat, tavfix.txt and codepage.dat are
// copied from beside this program, and tavw and tavcfg linked into HOME.
#include "core/config/writer.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "Usage: tavmkhome HOME\n");
        return 2;
    }
    std::string program = argv[0];
    size_t slash = program.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : program.substr(0, slash);
    std::string language = dir + "/tav.dat";
    struct stat st;
    const char* copy = stat(language.c_str(), &st) == 0 ? language.c_str() : nullptr;
    if (!make_default_home(argv[1], copy) || !home_add_program_files(config_home_dir(), dir.c_str())) return 1;
    printf("Home directory %s is ready.\n", argv[1]);
    return 0;
}
