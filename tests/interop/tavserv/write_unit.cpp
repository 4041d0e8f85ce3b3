// Writes the service unit for a home: write_unit UNIT_PATH TAVSERV_PATH HOME.
#include "tavserv/unit.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: write_unit UNIT_PATH TAVSERV_PATH HOME\n");
        return 2;
    }
    return service_unit_write(argv[1], argv[2], argv[3]) ? 0 : 1;
}
