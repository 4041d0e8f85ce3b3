// Index names of tavw's process-wide locks (the table itself is core/os's).
#pragma once

#include "core/os/locks.h"

enum ProcessLockIndex : int {
    LOCK_TEMP_NAMES = 0,         // temporary work-file name counter and the sequence counter
    LOCK_USE_COUNT_LISTS = 1,    // "todel.q", "totrunc.q", "attach.q"
    LOCK_QUEUE_ENTRIES = 2,      // list of queue entries
    LOCK_QUEUE_NUMBERING = 3,    // next queue number
    LOCK_QUEUE_INDEX = 4,        // "queue.idx"
    LOCK_MAIL_USERS = 5,         // local mail users
    LOCK_LOG_FILE = 6,           // main log file
    LOCK_ROUTE = 7,              // routing rules of "route.tav"
    LOCK_TRANSFER_ID = 8,        // transfer identifier counter
    LOCK_NETMAIL_NUMBERING = 9,  // numbering of the netmail folder
    LOCK_RECEIVED_COUNTERS = 10, // received file and byte counters
    LOCK_SENT_COUNTERS = 11,     // sent file and byte counters
    LOCK_NETWORK = 12,           // starting and stopping the network
    LOCK_OUTBOUND_ACCESS = 13,   // count of outbound users and the outbound scan
    LOCK_LOG_WINDOW = 14,        // console log window
    LOCK_HISTORY = 15,           // session history files
    LOCK_DAILY_CALLBACKS = 16,   // daily-callback list
    LOCK_GATEWAY_CONFIG = 17,    // shared gateway configuration
    LOCK_TAVFIX = 18,            // remote-control processing
    LOCK_MAIL_SERVER = 19,       // mail-server configuration
    LOCK_UNUSED_20 = 20,         // kept so that the numbering stays as other tools know it
    LOCK_POP_BEFORE_SMTP = 21,   // POP3 log-in made before an SMTP delivery
    LOCK_NEWS = 22,              // news counter and the news tasks' shared state
    LOCK_RESCAN = 23,            // "rescan.q"
    PROCESS_LOCK_COUNT = 24
};

static_assert(PROCESS_LOCK_COUNT <= PROCESS_LOCK_TABLE_SIZE, "the lock table holds every index");
