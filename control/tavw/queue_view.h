// The queue screen's view of the file queue, filled into control's queue table by tavw's main.
#pragma once

#include "control/services.h"

void queue_view_entries(std::vector<QueueScreenEntry>* out);
int queue_view_files(uint32_t id, std::vector<QueueScreenFile>* out);
