// The per-task record of the mail pickup, handed to every reader and to the dispatch of each message.
#pragma once

#include "core/config/config.h"
#include "core/file/file.h"

#include <cstdint>

struct PickupContext {
    void* window = nullptr;           // the task's console window, or none
    const MailAccount* account = nullptr; // the account being polled
    BufferedFile* packet = nullptr;   // the netmail packet being collected, or none
    void* current = nullptr;          // the reader's recipient, or its POP3 session
    void* current_history = nullptr;  // the sender being decoded
    void* history = nullptr;          // senders collected while decoding
    uint8_t flags = 0;                // bit 0 a netmail was written; bit 1 the reader has finished
};

// What happens to one fetched message: 1 consumed (the reader removes it), -1 stop reading this
// store, 0 keep. Bit 0 of whole: the file holds the whole message.
int process_incoming_email(PickupContext* context, BufferedFile* file, uint32_t number, int whole);
