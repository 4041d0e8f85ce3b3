// Identifiers and check values of files sent as e-mail.
//
// The identifier is "%Y%m%d%H%M%S-%08lX@domain" of a per-run counter that starts at the clock and only
// grows, so two transfers of one run never share it. The check value travels in the "Trans-Envelope"
// header; with a transfer password it is the first 4 bytes of HMAC-MD5 keyed with that password, so a
// header neither gives the password away nor lets a reader forge the value for another file. Without
// a password there is no secret and it is the CRC-32 register of the same text.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>

enum : size_t { TRANSFER_ID_RECORD_MIN = 28, TRANSFER_CHECK_TEXT_MAX = 400 };

// The two fields of the caller's transfer record (a byte image of at least 28 bytes) the identifier
// keeps: the counter value given to this transfer, and the CRC-32 register of the identifier text
// (0 = none made yet).
#define TRANSFER_ID_FIELDS(X)                                                                                \
    X(counter, 4, U32, 0, 0)                                                                                 \
    X(crc, 24, U32, 0, 0)
struct TransferIdBlock {
    static constexpr size_t size = TRANSFER_ID_RECORD_MIN;
    uint8_t* bytes;
    TRANSFER_ID_FIELDS(CF_ACCESSOR)
};
extern const ConfigFieldTable transfer_id_table;

uint32_t transfer_id_counter(const uint8_t* transfer);
uint32_t transfer_id_crc(const uint8_t* transfer);

// The identifier of the transfer as a heap text the caller frees with free(); the first call gives
// the transfer its counter value, later calls rebuild the same text. Null when memory runs out.
char* transfer_unique_id(uint8_t* transfer, const char* domain);
// Forget the counter (tests: a fresh run).
void transfer_id_reset();

// What the check value covers. Null texts count as empty.
struct TransferCheckInput {
    const char* password;     // the node's transfer password; empty: no secret
    const char* node_name;    // the remote system's name
    const char* own_name;     // this system's name
    const char* node_address; // the node's first address as text
    const char* own_address;  // the own address presented to it
    const char* file_name;    // the name the file is sent under
    uint32_t file_size;
    const char* file_date;   // the FTN-style date text of the header
    const char* transfer_id; // the transfer's identifier
};
// The public text the value is computed over: at most TRANSFER_CHECK_TEXT_MAX characters, cut there.
// Returns its length; out needs TRANSFER_CHECK_TEXT_MAX + 1 bytes.
size_t transfer_check_text(const TransferCheckInput& input, char* out);
uint32_t transfer_check_compute(const TransferCheckInput& input);
