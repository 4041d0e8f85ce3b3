// Use counts of files that several queue entries send: a file to be deleted or cut to 0 bytes after
// sending is acted on only when the last entry that sends it is done, and not while it is still
// queued as a plain attachment. The counts live in memory for one flush period, keyed by the file's
// identity (device and inode), so two spellings of one file share a count and a file replaced since
// it was queued is never taken for the one that was. A file of another program (its packets and
// bundles may still grow after we queued them) is also kept when its size or write time changed.
#pragma once

#include <cstdint>

struct stat;

enum UseCountList : int { USE_DELETE = 0, USE_TRUNCATE = 1, USE_ATTACH = 2 };

// as_queued: the file is another program's (neither our temporary file nor one we refresh before
// sending), deleted or cut only while its size and write time are still those seen here.
void action_list_add(const char* path, int list, bool as_queued = false);
// The path's count in the list: -1 when it is not in the list.
int action_list_find(const char* path, int list);
// One send of the path is done (an after-send action). Nothing at all while sent files are kept.
// Not in the list: the delete list deletes and the truncate list cuts at once. Otherwise counted down;
// at 0 the delete and truncate lists act unless the attach list still counts the file, and the attach
// list deletes (or cuts) when the delete (or truncate) list holds it at 0. A file whose identity
// changed since it was counted is left alone.
void action_list_release(const char* path, int list);
// We wrote into a counted file ourselves (an after-send patch); before: the file's state just before
// our write. When that was still the state counted, the new size and write time are the ones expected;
// a change by another program before our write still shows.
void action_list_note_own_write(const char* path, const struct stat* before);
// Empties the three lists (the flush).
void action_lists_free();
