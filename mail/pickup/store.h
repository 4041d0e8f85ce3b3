// What the pickup readers share: the dispatch call, the keep option, the store's path, temporary
// message copies, rebuilt store files and whole-line reading.
#pragma once

#include "mail/pickup/pickup.h"

#include <cstddef>
#include <string>

// The task window's rows of a reader (nothing without a window): row 2 names the store, row 9 is
// labelled for the current file.
void pickup_show_store(PickupContext* context, const std::string& text);
// The same with the store's label (a message without a place for it) and its path after it.
void pickup_show_store_at(PickupContext* context, uint32_t label, const std::string& path);
// Row 8 counts the messages, row 9 names the file the message comes from ("%-60.60s").
void pickup_show_current(PickupContext* context, uint32_t number, const std::string& file);
// The POP3 connect step of the hooks, null for the socket layer.
PickupConnectFunction pickup_pop3_connect();
// The dispatch of the hooks, else process_incoming_email.
int pickup_dispatch(PickupContext* context, BufferedFile* file, uint32_t number, int whole);
// 1 when the dispatch consumed the message and it may leave its store.
bool pickup_consumed(int result);
// The keep option: nothing leaves any store.
bool pickup_keep();
// The account's server-or-directory field, expanded; as a directory ending with "/" when asked.
std::string pickup_store_path(const MailAccount* account, bool directory);
// A free temporary file for one message copy (0600), open for reading and writing; null on failure.
// dir: the temporary directory when empty.
BufferedFile* pickup_temp_message(std::string& path, const std::string& dir = "");
// A new file beside the store, to be renamed over it; null on failure.
BufferedFile* pickup_new_store_file(const std::string& directory, std::string& path);
// Syncs and closes the new file and renames it over the store, keeping the store's owner and mode.
// 1 on success; on failure the new file is removed and the store stays.
int pickup_replace_store(BufferedFile* file, const std::string& path, const std::string& store);
// Closes and removes a new file that is not needed.
void pickup_drop_file(BufferedFile* file, const std::string& path);
// The next piece of a line: at most cap bytes up to and including its LF. The length, 0 at the end of
// the file; *ends tells whether the piece ends its line (or the file).
size_t pickup_read_piece(BufferedFile* file, char* buffer, size_t cap, bool* ends);
// A whole line with its end, of at most limit bytes (the rest of a longer line is skipped, *cut set).
// False at the end of the file.
bool pickup_read_line(BufferedFile* file, std::string& line, size_t limit, bool* cut = nullptr);
// A file name from another program's index: a plain name in the store's directory.
bool pickup_plain_name(const std::string& name);
// Copies n bytes from the current positions, false when fewer came or the write failed.
bool pickup_copy(BufferedFile* from, BufferedFile* to, uint64_t n);
