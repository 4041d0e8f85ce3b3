// Packing a node's queued files into archives: the archive names from the node's template and
// counter, the split by the node's size limit, copies under the names the remote expects, and the
// pack command of the node's packing record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct NodePackingRecord;
struct QueueEntry;
struct QueueRecord;

// One file to pack: where it is, the name it is to have in the archive (empty: its own), its size.
struct PackFile {
    std::string path;
    std::string send_name;
    uint64_t size = 0;
};

// The next archive name: the work directory and the template, a run of n "#" replaced by the counter
// moved on by one (back to 0 at 10^n). 1 when the counter moved (the record must be written back).
int archive_name_from_template(NodePackingRecord* record, std::string* name);

// Files in order, split into archives: a file starts a new archive when it is the first or when the
// archive's sum of sizes in KB (each size / 1024) would pass the limit; 0 is no limit.
std::vector<std::vector<size_t>> pack_groups(const std::vector<PackFile>& files, uint32_t limit_kb);

enum : int {
    PACK_FAILED = 0, // nothing is left of the attempt: the files go unpacked
    PACK_DONE = 1,
    PACK_NO_COMMAND = 2,
};

// Packs the files with the record's pack command into the archives of pack_groups, named by the
// template (an extension-less name gets the command's extension). A name already taken moves the
// counter on, a bounded number of times. Files with a send name are packed under it (its last part
// only) as copies in a private directory. node_text names the node in messages. The archives made
// are returned in order; on failure none is left.
int pack_files(const char* node_text, NodePackingRecord* record, const std::vector<PackFile>& files,
               std::vector<std::string>* archives);

// What packing an entry needs of the file queue's sending side: by default its send-time names and
// queue_files. Either may be null: no send-time names (the record's own alias is used), no way to
// queue the archives (nothing is packed).
struct PackEntryHooks {
    // The name a packet or bundle record gets at send time; empty when it has none.
    std::string (*name_outgoing)(QueueEntry* entry, QueueRecord* record);
    // Queues an archive to the entry, deleted after sending and temporary (the file queue's
    // queue_files with 0x42022); 1 when it was queued.
    int (*queue_archive)(QueueEntry* entry, const char* path);
};
void pack_set_entry_hooks(const PackEntryHooks* hooks); // null: the file queue's own

// Packs the files of an entry whose node has a packing record: the file-to-send records of its .tq
// become the archives, queued where the first of them stood; each packed file keeps its delete or cut
// through a release record. 1 when the entry was packed or has nothing to pack with, 0 when packing
// failed (the .tq is as it was and the files go unpacked).
int queue_pack_entry(QueueEntry* entry);
