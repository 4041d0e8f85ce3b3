// Use counts of files that several queue entries send: a file to be deleted or cut to 0 bytes after
// sending is acted on only when the last entry that sends it is done, and not while it is still
// queued as a plain attachment. The counts live in memory for one flush period, keyed by the file's
// identity (device and inode), so two spellings of one file share a count and a file replaced since
// it was queued is never taken for the one that was.
#pragma once

#include <cstdint>

enum UseCountList : int { USE_DELETE = 0, USE_TRUNCATE = 1, USE_ATTACH = 2 };

void action_list_add(const char* path, int list);
// The path's count in the list: -1 when it is not in the list.
int action_list_find(const char* path, int list);
// One send of the path is done (an after-send action). Nothing at all while sent files are kept.
// Not in the list: the delete list deletes and the truncate list cuts at once. Otherwise counted down;
// at 0 the delete and truncate lists act unless the attach list still counts the file, and the attach
// list deletes (or cuts) when the delete (or truncate) list holds it at 0. A file whose identity
// changed since it was counted is left alone.
void action_list_release(const char* path, int list);
// Empties the three lists (the flush).
void action_lists_free();
