// Archives: the archiver of a file from its first bytes or its extension, the member names from the
// headers, unpacking with the configured archiver into a private directory, and the pack command.
//
// Archivers are outside programs. Their command lines are argument vectors (never a shell), so a
// received name is always one argument; what an archiver writes is taken from a private directory
// that only this process uses, and only plain files that really came out reach the inbound.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BufferedFile;
struct NodeRecord;

enum ArchiverType : uint8_t {
    ARCHIVE_UNKNOWN = 0,
    ARCHIVE_ZIP = 1,
    ARCHIVE_ARJ = 2,
    ARCHIVE_ARC = 3,
    ARCHIVE_RAR = 4,
    ARCHIVE_UC2 = 5,
    ARCHIVE_LHARC = 6,
    ARCHIVE_ZOO = 7,
    ARCHIVE_SQZ = 8,
    ARCHIVE_GZIP = 9,
    ARCHIVE_COMPRESS = 10,
    ARCHIVE_RECEIPT = 255, // a receipt report
};
enum : int { ARCHIVE_TYPES = 11 };

// "Unknown", "Zip", ... "Compress"; "Receipt" for 255, "?" beyond.
const char* archiver_name(int type);

// An 81-byte entry of the unpack command table, indexed by archiver type.
#define UNPACK_COMMAND_FIELDS(X)                                                                             \
    X(command, 0, TEXT, 80, 0)                                                                               \
    X(style, 80, U8, 0, 0) /* 0 the type's default, 1-9, 255 nothing runs */

struct UnpackCommand {
    static constexpr size_t size = 81;
    uint8_t* bytes;
    UNPACK_COMMAND_FIELDS(CF_ACCESSOR)
};
extern const ConfigFieldTable unpack_command_table;

enum : uint8_t { UNPACK_STYLE_NONE = 255 };

// The type from the bytes at the file's position (restored afterwards), else from the extension
// (any case; null for none). ARCHIVE_UNKNOWN when neither tells.
int archive_detect_type(BufferedFile* file, const char* extension);
// The same for a path; the extension is taken from its name.
int archive_detect_path(const char* path);

// The argument vector of an unpack command: the command's words, then the archive, the member
// pattern and the destination as the style places them. in_destination is set when the archiver
// must run with the destination as its current directory (style 1). 0 when nothing is to run
// (style 255, a type whose default is none, an empty command).
int archive_unpack_words(const char* command, int style, int type, const char* archive,
                         const char* destination, std::vector<std::string>* words, int* in_destination);

// Member names from the archive's headers (Zip, ARJ, ARC, RAR, LHArc, SQZ; the others have none).
// Names are cut at the first NUL; a walk stops at the end marker, the end of the file or a header
// that does not fit. Returns the number of names.
int archive_list_members(const char* archive, int type, std::vector<std::string>* names);

// Where unpacked members go on: the received-file dispatcher of the program. path is the member in
// the inbound, name the name it had in the archive. A null hook leaves the files in the inbound.
using ArchiveDispatch = void (*)(const char* path, const char* name, NodeRecord* node);
void archive_set_dispatch(ArchiveDispatch dispatch);

// Most an archive may unpack to (bytes); an archive that gives more is refused whole.
void archive_set_unpack_limit(uint64_t bytes);
// Seconds an archiver or pack command may run before it is killed (default 300).
void archive_set_time_limit(int seconds);

// The unpacked sizes an archive's headers state: their sum and the largest, for Zip (central
// directory, Zip64 sizes included) and ARJ. 0 when the type states none or the headers cannot be
// read.
int archive_declared_sizes(const char* archive, int type, uint64_t* total, uint64_t* largest);

// Unpacks a received archive into the destination (the inbound): the configured command runs into
// a private directory under the destination, every plain file it made moves into the destination
// under a free name and goes to the dispatcher. The archive is deleted when at least one member came
// out, or when its headers say it holds none. Returns the number of members handed on, or -1 when
// the archive stays (no command, the stated sizes exceed the limit or the free room, the archiver
// failed, ran out of time or wrote past the limit, nothing came out, too much came out). The
// archiver has no terminal and stdin from /dev/null, so it cannot ask for a password.
int archive_unpack(const char* archive, const char* destination, int type, NodeRecord* node);

// At start-up: the private directories a crash left in the inbounds (unpacking) and in the work
// directory (packing) go, with everything in them, and the ".ttq" chains packing set aside.
void archive_leftovers_remove();

// Runs pack command number (from 0) of the pack table: its words, the archive, then the list-file
// mark glued to the list file's path (no mark: the path alone). The command's exit code; -1 when
// there is no such command or it cannot start.
int archive_pack(int command, const char* archive, const char* list_file);
