// Pieces of the file layer shared between its source files.
#pragma once

#include "core/os/casepath.h"
