// Stand-ins of the editors and reports (see standins.h): none is left.
#include "tavcfg/standins.h"
