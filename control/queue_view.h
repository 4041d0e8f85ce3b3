// What the queue screen shows of the file queue, copied under the queue-entries lock so that no key is
// waited for while it is held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NodeRecord;

struct QueueScreenEntry {
    uint32_t id;
    uint16_t flags;   // the entry's QE_* flags
    NodeRecord* node; // null for none
    int counts[2];    // with an index record its queued and confirmed counts, else files to send and 0
};
struct QueueScreenFile {
    uint8_t type;   // 7 file to send (text: its path), 3 sent file (text: its name)
    uint32_t flags; // the file flags
    std::string text;
};

// The entries not busy, in list order.
void queue_view_entries(std::vector<QueueScreenEntry>* out);
// The files of an entry (a copy of its chain); 0 when it has become busy or is gone.
int queue_view_files(uint32_t id, std::vector<QueueScreenFile>* out);
