// The file layer's tests use the shared test support.
#pragma once

#include "tests/support/support.h"
