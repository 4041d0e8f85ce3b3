// The unique-name sequence of mode "u": the names tried, one after another, once the caller's name is
// taken. A pure function of the sequence state and the last name, so the open loop decides only
// whether a name is free.
#include "core/file/file.h"
#include "core/file/unique.h"
#include "core/os/wildcard.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

const char ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char* const DAYS[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};

// Start counting an ordinary name: the third character of the extension, or the end.
void start_ordinary(UniqueNameSequence& q, std::string& path) {
    size_t name = path_name_offset(path);
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot < name) {
        path += '.';
        dot = path.size() - 1;
    }
    q.first_after_dot = dot + 1;
    q.point = std::min(dot + 3, path.size());
    q.counter =
        q.point < path.size() && path[q.point] >= '0' && path[q.point] <= '9' ? path[q.point] - '0' : 0;
    q.width = 1;
}

bool next_ordinary(UniqueNameSequence& q, std::string& path) {
    if (q.counter == 36 || q.counter == 1296) {
        q.width++;
        if (q.point > q.first_after_dot) q.point--;
    }
    if (q.counter >= 46656) {
        if (q.after_inbound) return false; // every name down to "inbound.zzz" is taken
        q.after_inbound = true;
        path.replace(path_name_offset(path), std::string::npos, "inbound.fil");
        start_ordinary(q, path); // then inbound.fi0 and on, once
        return true;
    }
    char digits[4];
    uint32_t v = q.counter;
    for (int i = q.width - 1; i >= 0; i--) {
        digits[i] = ALPHABET[v % 36];
        v /= 36;
    }
    path.resize(q.point);
    path.append(digits, q.width);
    q.counter++;
    return true;
}

bool next_bundle(UniqueNameSequence& q, std::string& path) {
    size_t ext = path.size() - 3;
    if (q.counter < 36) {
        path[ext + 2] = ALPHABET[q.counter];
    } else if (q.counter < 288) {
        path.replace(ext, 2, DAYS[q.counter / 36 - 1]);
        path[ext + 2] = ALPHABET[q.counter % 36];
    } else {
        char name[16];
        snprintf(name, sizeof name, "%08lx.su0", (unsigned long)q.number);
        q.number++;
        path.replace(path_name_offset(path), std::string::npos, name);
        q.counter = 0;
        return true;
    }
    q.counter++;
    return true;
}

// Eight hex digits and ".pkt", every number once, starting after the name's own.
bool next_packet(UniqueNameSequence& q, std::string& path) {
    if (q.counter == 0xFFFFFFFFu) return false;
    q.counter++;
    char name[16];
    snprintf(name, sizeof name, "%08lx.pkt", static_cast<unsigned long>(q.number++));
    path.replace(path_name_offset(path), std::string::npos, name);
    return true;
}

void start_packet(UniqueNameSequence& q, const std::string& path) {
    std::string name = path.substr(path_name_offset(path));
    char* end = nullptr;
    unsigned long n = strtoul(name.c_str(), &end, 16);
    q.number = end == name.c_str() + 8 && *end == '.' ? uint32_t(n + 1) : 0;
    q.counter = 0;
}

} // namespace

bool unique_name_next(UniqueNameSequence* sequence, std::string& path) {
    UniqueNameSequence& q = *sequence;
    if (q.stage == 0) {
        q.stage = 1;
        make_dos_safe_name(path);
        q.bundle = wildcard_match(path.c_str(), "*.[smtwf][uoehra]?") != 0;
        q.packet = wildcard_match(path.c_str(), "*.pkt") != 0;
        return true;
    }
    if (q.stage == 1) {
        q.stage = 2;
        if (q.packet)
            start_packet(q, path);
        else if (!q.bundle)
            start_ordinary(q, path);
    }
    if (q.packet) return next_packet(q, path);
    return q.bundle ? next_bundle(q, path) : next_ordinary(q, path);
}
