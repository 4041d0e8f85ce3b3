// Multi-line bodies of the mail and news clients (POP3 RETR and TOP, NNTP listings and articles): the
// lines up to one holding a single ".", with the doubled dots at line starts undone, written to a file.
#pragma once

#include <cstddef>
#include <cstdint>

struct BufferedFile;
struct ConsoleWindow;
struct NetLineReader;
struct ProgressLine;

// Results of receive_dot_body; an idle callback's own non-zero result is returned as it stands.
enum : int {
    DOT_OK = 0,
    DOT_RECEIVE_ERROR = 1, // the connection failed or was closed before the end line
    DOT_TIMEOUT = 3,       // nothing arrived for the time-out
    DOT_WRITE_ERROR = 4,   // the file took less than it was given (the body was still read to its end)
    DOT_SKIPPED = 5,       // dot_progress_idle: Alt+S
    DOT_ABORTED = 6,       // dot_progress_idle: Alt+T
};

// Called while nothing arrives (at least every 10 ms) and after every 10 chunks: non-zero ends the
// receive with that result.
using DotIdleCallback = int (*)(void* argument);
// Called with the number of bytes written from each chunk.
using DotByteCallback = void (*)(void* argument, size_t bytes);

// Receives from the reader's connection, starting with what the reader holds already (the reply line
// was read through it), into buffer (size bytes, at least 1) until a line ".": "." CR LF, and also "."
// LF, which some servers send. The time-out counts from the last chunk that arrived. Bytes after the
// end line go back to the reader (as many as it holds), so the next reply is read from them.
int receive_dot_body(NetLineReader* reader, BufferedFile* out, char* buffer, size_t size, uint32_t timeout_seconds,
                     DotIdleCallback idle, DotByteCallback bytes, void* argument);

// Callbacks that draw a transfer's progress line while a body arrives: the bytes are added to its
// count, and the idle redraw turns Alt+S into DOT_SKIPPED and Alt+T into DOT_ABORTED.
struct DotBodyProgress {
    ConsoleWindow* window;
    ProgressLine* line;
};
int dot_progress_idle(void* progress);
void dot_progress_bytes(void* progress, size_t bytes);

// Frees a chain of items that keep the link to the next one (next) behind their head; null is allowed.
template <class Item> void free_string_list(Item* first) {
    while (first) {
        Item* next = first->next;
        delete first;
        first = next;
    }
}
