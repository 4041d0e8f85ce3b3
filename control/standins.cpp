// Stand-ins of the mail and news side (see standins.h): none is left.
#include "control/standins.h"
