// The file-queue viewer: the entries of "queue.idx" that still wait for receipts, their forms and
// files, deletion, the take-out of a stored file into the inbound, and the compaction at the end.
#pragma once

#include "mailer/queue/index.h"
#include "mailer/queue/records.h"

#include <cstdint>
#include <string>
#include <vector>

// Main-menu entry and "-q".
int queue_viewer();

struct QueueViewEntry {
    QueueIndexRecord index;
    NodeRecord* node = nullptr; // the configured node of the node id
    std::string destination;    // the line's destination text
    std::string mail_name;      // of the first e-mail destination record
    FtnAddress first_address{}; // the node's first address, the sort key
};

// The waiting entries, one per id (the first record of an id stays), sorted: node destinations first
// by their first address, then by the time sent.
std::vector<QueueViewEntry> queue_view_build(const std::vector<QueueIndexRecord>& records);
// The deadline as "% 3li %s" in minutes, hours above 90 minutes, days above 48 hours; message 20 for 0.
std::string queue_deadline_text(uint32_t deadline, uint32_t now);
std::string queue_view_line(const QueueViewEntry& entry, uint32_t now);

// A file taken out of the queue: the stored data of a sent-file record written into the inbound under
// the base name of its stored name, created exclusively (a free name when taken), synced. 1 with the
// name made; 0 with errno (the queue keeps the file).
int queue_take_out(const char* rq_path, const QueueRecord* sent, const char* inbound, std::string* made);

// One file of an entry's chain in the file list.
struct QueueViewFile {
    size_t record = 0; // index into the chain
    bool take_out = false;
    bool deleted = false;
};
// The chain without the deleted files (and the records after each up to the next listed file) and
// without those taken out into the inbound; the index counts follow. 1 when the .rq was rewritten.
int queue_view_rewrite(uint32_t id, std::vector<QueueRecord*>& chain, const std::vector<QueueViewFile>& files,
                       QueueIndexRecord* index, const char* inbound, std::vector<std::string>* failures);

// The end of the viewer: the compaction of "queue.idx", then the ".rq" files that it names nowhere.
void queue_view_finish();
