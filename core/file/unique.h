// The names mode "u" tries after the caller's name is taken, as a pure step function: first the
// DOS-safe form of the name; then, for a mail bundle (*.[smtwf][uoehra]?), its third extension
// character 0-z through every day "su".."sa", then the next eight-digit number from 00000000; for
// a packet (*.pkt) a free eight-hex-digit name with ".pkt", counted on from its own number when it has
// one (a tosser takes only packet names); for any other name a base-36 count at the third extension
// character (widening leftwards), then "inbound.fil" counted the same way once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct UniqueNameSequence {
    int stage = 0; // 0 not started, 1 the DOS-safe name tried, 2 counting
    bool bundle = false;
    bool packet = false;
    bool after_inbound = false;
    uint32_t counter = 0;
    uint32_t number = 0;
    size_t point = 0;
    size_t first_after_dot = 0;
    int width = 1;
};

// Turns path (the name just found taken) into the next name to try; false when none is left.
bool unique_name_next(UniqueNameSequence* sequence, std::string& path);
