// The news tasks of transport kind 6: the import (poll) fetches the articles of one news server and
// gates each into the echo areas its newsgroups map to; the export (send) hands the queued articles
// of one news server to it. A news server is an NNTP server, a SOUP packet directory, a UUCP spool
// with "rnews" jobs or a directory of ".bag" batches.
#pragma once

#include "mail/news/nntp.h"

#include <cstdint>
#include <string>
#include <vector>

struct BufferedFile;
struct GatewayConfig;
struct GatewayEntry;
struct NewsServer;
struct QueueEntry;

enum : uint8_t { NEWS_NNTP = 0, NEWS_SOUP = 1, NEWS_UUCP = 2, NEWS_BAG = 3 };

// The task routines: the poll's argument is the area's GatewayEntry, the send's the QueueEntry; the
// kind slot keeps an NntpSession (task_cleanup_news ends it).
void news_import_task(void* start_record);
void news_export_task(void* start_record);
// The window of an import task in its line's slot, made when the console is on and the slot has
// none: the server, the area, a separator, the From and Subject of the article at hand.
ConsoleWindow* news_import_window(void** slot, int line);
// The window of an export task: separators in rows 4 and 8, the file progress between them.
ConsoleWindow* news_export_window(void** slot, int line);
// Before the poll tasks of a phase: every server's directory scan and every area's listing start anew.
void news_poll_begin();

// What one article's header says.
struct NewsArticleInfo {
    std::string subject, from, date, message_id, fido_to;
};
// Reads the header from the file's position up to the first empty line, or up to end (an offset, -1
// none: an article of a batch ends there, empty line or not): the number of Newsgroups and Subject
// lines present (2 both), the mask byte set for every type-7 entry that takes Internet news and names
// one of the groups (only when both are present), and the values.
int news_scan_headers(BufferedFile* file, const GatewayConfig& cfg, std::vector<uint8_t>* mask,
                      NewsArticleInfo* info, int64_t end = -1);
// 1 when the Message-ID has a form this gateway gives articles made from FTN messages: such an
// article comes from the FTN side and is not gated back into it.
bool news_message_id_from_ftn(const char* message_id);

// The import of one server's areas from its first marked area (the task's body): the number of
// articles gated. session may hold a kept session (null: made here when needed) and keeps it.
int news_import_server(GatewayEntry* entry, NntpSession** session, ConsoleWindow* window);
// The export of one queue entry and the entries of the same destination after it: the articles sent.
int news_export_entries(QueueEntry* entry, NntpSession** session, ConsoleWindow* window);

// The gating step of one article (the article file, its entry from 1, what its header said): the
// gateway's conversion unless a test replaced it. 0 gated; 2, or 1 with no refusing list, keep; any
// other result refused for good.
using NewsGateFunction = int (*)(const char* path, int entry_number, NewsArticleInfo* info, bool* refused);
void news_set_gate_function(NewsGateFunction gate); // null: the gateway's
// The most bytes a compressed batch may unpack to (a bomb stops there); 0 restores the default.
void news_set_unpack_limit(uint64_t bytes);
// For tests: the connect step of the NNTP sessions made here (null: the socket layer).
void news_set_connect_function(SmtpConnectFunction connect);
// For tests: the period between the tries to open a SOUP areas file (0 restores one second).
void news_set_retry_period(int ms);

// SOUP's byte order for the 4-byte lengths of its binary message files: most significant first.
uint32_t soup_length_get(const uint8_t bytes[4]);
void soup_length_put(uint8_t bytes[4], uint32_t length);
