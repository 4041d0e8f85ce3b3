// tavcfg: the Corvane configuration program.
#include "tavcfg/tavcfg.h"

int main(int argc, char** argv) {
    return tavcfg_main(argc, argv);
}
