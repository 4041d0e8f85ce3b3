// "wdialup.tav" in the home directory: the dial-up line's user, password, phonebook entry and retries,
// written by the configuration program. It holds a password in clear: written 0600, never logged.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>

enum : size_t { DIALUP_CONFIG_SIZE = 771 };

#define DIALUP_CONFIG_FIELDS(X)                                                                              \
    X(user, 0, TEXT, 256, 0)                                                                                 \
    X(password, 256, TEXT, 256, 0)                                                                           \
    X(entry, 512, TEXT, 256, 0)     /* the phonebook entry: the PPP peer's name */                           \
    X(retries, 768, U8, 0, 0)       /* further attempts after a failed dial */                               \
    X(delay_seconds, 769, U8, 0, 0) /* between attempts */                                                   \
    X(dialup_flags, 770, U8, 0, 0)                                                                           \
    X(any_connection, 770, BITS, 0, 1) /* an open connection of any entry will do */

struct DialupConfig {
    uint8_t bytes[DIALUP_CONFIG_SIZE] = {};
    DIALUP_CONFIG_FIELDS(CF_ACCESSOR)
};
extern const ConfigFieldTable dialup_config_table;

// Reads the whole record from the home directory: 1, or 0 (record unchanged) when the file cannot be
// opened or is shorter than the record. The texts are NUL-terminated whatever the file held.
int load_dialup_config(DialupConfig* config);
// Writes it (temporary file and rename, mode 0600): 1 on success.
int save_dialup_config(const DialupConfig& config);
