// The received-file dispatcher: every file another system sent passes through here, whatever the
// transport: the duplicate test, unpacking of mail archives, packet scans, request files, counting,
// and the moves for a mailer that keeps packets apart. Transports that fetch files in passes use
// receive_files, which reads manifests and receipt reports first and checks the data files against
// them.
#pragma once

#include "mailer/queue/manifests.h"

#include <cstdint>

// Flags of handle_received_file.
enum : int {
    RECEIVED_UNPACK_AND_COUNT = 1,
    RECEIVED_FILTER_NOTICES = 2,
    RECEIVED_NO_DUPE_TEST = 4,
};

// What the dispatcher asks of the parts above it (archives, packets, requests, control). Every hook
// may be null: nothing is unpacked, scanned or answered, and the arrival is not told.
struct ReceivedHooks {
    void (*files_arrived)();
    // The archiver type of a file by its first bytes (1-10 unpackable), 0 none.
    int (*archive_type)(const char* path);
    // Unpacks into the directory; the members come back through handle_received_file.
    int (*archive_unpack)(const char* path, int type, const char* directory, NodeRecord* node);
    // Scans a packet's netmail for file requests (requester: the node they are answered for when the
    // message names none, else null) and TavFix requests; sender is the node the file came from. The
    // other gateway's notices are filtered here.
    void (*scan_packet)(const char* path, NodeRecord* requester, NodeRecord* sender, int requests,
                        int tavfix);
    // Answers a request file for the node.
    void (*answer_request)(const char* path, NodeRecord* node);
};
// (Put in place with the queue's others: QueueHooks::received.)

// Handles one received file (context filled: node, name, path, size, CRC register, MD5 digest).
// 1 when the file stays (handed on), 0 when it was deleted as a duplicate.
int handle_received_file(TransferContext* context, int flags);

// Packet-scan callback: 1 drops a message that is another gateway's "Fido2Int - Files sent" notice
// (logged), 0 leaves it.
struct FtnMessage;
int filter_files_sent_notice(FtnMessage* message);

// The inbound a node's files go to: the secure one for a protected node (unless the mailer keeps
// packets apart itself), else the inbound.
const char* received_destination(const NodeRecord* node);

// Fetches the files of one node in three phases: 0 manifests (only when the node sends receipt
// reports), 1 receipt reports (only when it tracks receipts), 2 data. The fetch callback fills the
// context and returns >0 for a file, 0 when the phase has no more, <0 for a file whose completeness
// the transport did not confirm. Returns the number of data files accepted.
// The cipher is the node's, set up afresh for every data file when the node's files are enciphered
// (the callback deciphers the data with it); null in the other phases and for other nodes.
struct StreamCipher;
using ReceiveFetch = int (*)(int phase, const char* directory, TransferContext* context, void* transport,
                             StreamCipher* cipher, void* argument);
using ReceiveAfter = void (*)(void* argument, TransferContext* context);
int receive_files(NodeRecord* node, void* transport, void* argument, ReceiveFetch fetch, ReceiveAfter after);

// A received receipt report ("Qorv receipt" first): its lines are applied; deleted. 1 when it was one.
int receipt_report_read(const char* path, NodeRecord* node);
// Applies one receipt line to the receipt copies of the node's sent files (".rq" and "queue.idx"):
// a positive one confirms the file (or the part), a negative one marks it to be sent again and asks
// for a resend. 0, or 1 when the line carried the 'm' mark and was not applied.
int receipt_apply_line(const char* line, NodeRecord* node);
