// Manifests and receipts of the transports without their own confirmation (FTP, directory link,
// e-mail). A sender's ".mft" lists each file with its content CRC and transfer id; the receiver keeps
// the announced files as records ("curmnfst.q" for this run, "manifest.q" for older runs, both in the
// queue directory), checks each arriving file against them and answers with a receipt line in the
// node's style, collected in a "%lx.rpt" report of the work directory.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Md5Context;
struct NodeRecord;
struct QueueEntry;

enum : size_t { MANIFEST_RECORD_HEAD = 30 };

// A record on file: the 30 bytes, then the id text (its length at 24, no NUL).
#define MANIFEST_RECORD_FIELDS(X)                                                                            \
    X(node_id, 0, U32, 0, 0)                                                                                 \
    X(crc, 4, U32, 0, 0)    /* content CRC-32 register, from the manifest */                                 \
    X(md5, 8, BYTES, 16, 0) /* all zero: unknown (manifests carry none) */                                   \
    X(id_length, 24, U8, 0, 0)                                                                               \
    X(expiry, 25, U32, 0, 0) /* calendar time */                                                             \
    X(flags, 29, U8, 0, 0)                                                                                   \
    X(delivered, 29, BITS, 0, 1)

struct ManifestRecord {
    uint8_t bytes[MANIFEST_RECORD_HEAD] = {};
    std::string id;
    int64_t offset = -1; // where it was read from
    MANIFEST_RECORD_FIELDS(CF_ACCESSOR)
};

std::vector<uint8_t> manifest_record_image(const ManifestRecord& record);
// The whole records of an image; a torn last record is left out, the length of the whole ones goes
// to *whole.
std::vector<ManifestRecord> manifest_records_parse(const uint8_t* data, size_t size, size_t* whole);

// Receipt styles (bits 0-1 of the context flags) and statuses.
enum : uint8_t { RECEIPT_OWN = 0, RECEIPT_FTN = 1, RECEIPT_ALLFIX = 2, RECEIPT_TRANS = 3 };
enum : int { RECEIPT_NEGATIVE = 0, RECEIPT_POSITIVE = 1, RECEIPT_CANCEL = 2, RECEIPT_ERROR = 3 };
enum : uint8_t {
    TC_STYLE = 0x03,
    TC_HAS_CRC = 0x04,
    TC_HAS_MD5 = 0x08,
    TC_ANSWER_REQUESTS = 0x20,
};

// The state of one received file, filled by the receiver (in memory only).
struct TransferContext {
    NodeRecord* node = nullptr;
    QueueEntry* report_entry = nullptr; // collects this node's receipts; null until needed
    std::string name;                   // as received
    std::string path;                   // where it lies now
    std::string manifest_id;            // from the name table of this run's manifests
    std::string transport_id;           // the transport's own id: used instead, and no MD5 compared
    uint32_t size = 0;
    uint8_t md5[16] = {}; // finished digest over the data
    // The node's session password, which the digest starts with (as the sender's does); empty: none.
    std::string md5_password;
    // The MD5 of the data alone, which the duplicate list keys on for every transport alike (binkp
    // learns only this one from its sender). Unknown: md5 serves when no password went into it, else
    // the dispatcher reads the file for it.
    uint8_t content_md5[16] = {};
    bool content_md5_known = false;
    uint32_t crc = 0;     // register over the data (start 0xFFFFFFFF, not inverted)
    uint32_t expected_crc = 0;
    uint32_t part = 0, parts = 1;
    uint8_t flags = 0;
};

// Starts the MD5 of a received file: with the context's session password when there is one.
void transfer_md5_start(const TransferContext* context, Md5Context* md5);

// A transfer id: "%08lX%08lX-%s" of the queue id, the file id and the system id.
std::string transfer_id_make(uint32_t queue_id, uint32_t file_id, const char* system_id);

// Writes "%s%lx.mft"-style manifest text for the given files (name, CRC, id). 1 written.
struct ManifestLine {
    std::string name;
    uint32_t crc;
    std::string id;
};
int manifest_text_write(const char* path, const std::vector<ManifestLine>& lines);

// Before an FTP or directory-link send to a node that tracks receipts: "%lx.mft" in the temporary
// directory lists every file of the loaded chain still to go (no mail packets) with its content CRC
// and transfer id, and goes first, deleted after sending. Hashes not yet known are computed and kept
// in the .tq. Without any file the manifest is deleted again.
void manifest_write(QueueEntry* entry);
// Reads a received manifest: each complete name/crc/id triple gives a name-table entry and a record
// for the node; the manifest is deleted. 1 when it was a manifest, 0 (file left alone) otherwise.
int manifest_file_read(const char* path, uint32_t node_id);
// Appends a record to "curmnfst.q" unless an equal one (node id and id) is known. 1 added.
int manifest_add_record(ManifestRecord* record);
// Checks a received file against the records: 1 keep, 0 delete (the caller deletes). Writes the
// receipt the check calls for.
int manifest_check_file(TransferContext* context);
// This run's records join "manifest.q" (old records and this run's into a temporary file, fsync,
// rename over, then "curmnfst.q" deleted); the name table is emptied.
void manifest_merge_current();
// The merge, then "manifest.q" rewritten without the expired records.
void manifest_queue_expire();

// The receipt line of a style and status for an id (the Trans- style takes the CRC of the id).
std::string receipt_line(uint8_t style, int status, const std::string& id);
// Appends the receipt for the context's file to the node's report; 1 written.
int receipt_write(TransferContext* context, int status);

// End of a poll phase: every collecting report of a busy mail-class entry gets its last line and is
// queued to the entry; the entry's busy flag is cleared.
void receipt_reports_finish();

// A parsed receipt line.
struct ReceiptLine {
    bool has_queue_id = false;
    uint32_t queue_id = 0;
    uint32_t file_id = 0;
    uint32_t part = 0; // 1-based, 0 for none
    bool mark_m = false;
    int status = -1; // RECEIPT_POSITIVE, RECEIPT_NEGATIVE, or -1 for none
    uint8_t style = RECEIPT_OWN;
};
// 1 when the line carries a positive or negative receipt.
int receipt_line_parse(const char* line, ReceiptLine* out);

// Where the queue of the reports lies above: queueing a finished report to a node (caller flags of
// the file queue). Null: reports stay in the work directory.
struct ReceiptHooks {
    int (*queue_report)(const char* path, NodeRecord* node, QueueEntry* entry, uint32_t caller_flags);
};
// (Put in place with the queue's others: QueueHooks::receipts.)
// The queueing tavw installs: to the collecting entry when there is one, else to the node's first
// address, else (a private e-mail node) to a mail destination record of its name and e-mail settings.
int receipt_queue_report(const char* path, NodeRecord* node, QueueEntry* entry, uint32_t caller_flags);
