// Shared by the two spool directions.
#pragma once

#include "mail/transport/spool.h"

extern SpoolHooks spool_hooks;
