// Shared pieces of the packet and message tests: configuration tables, hand-typed fixtures, packets
// built in memory.
#pragma once

#include "core/config/config.h"
#include "tests/support/support.h"
#include "mailer/packet/packet.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// Own AKA 2:5020/1, domain 1 "fidonet" for zone 2, domain 2 "othernet" for zone 99.
inline void set_test_tables() {
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    g_config.zone_map.clear();
    DomainEntry fido{}, other{};
    fido.bytes[0] = 2;
    memcpy(fido.bytes + 2, "fidonet", 7);
    other.bytes[0] = 99;
    memcpy(other.bytes + 2, "othernet", 8);
    g_config.domains = {fido, other};
    address_set_tables(g_config.akas, g_config.zone_map, g_config.domains);
    ftn_settings().sysop = "Test Sysop";
}

// A fixture of testdata/: hex bytes and "quoted text", "#" to the end of a line is a comment.
inline std::string fixture_bytes(const char* name) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/mailer/packet/testdata/" + name);
    std::string out, line;
    while (std::getline(in, line)) {
        for (size_t i = 0; i < line.size();) {
            char c = line[i];
            if (c == '#') break;
            if (c == '"') {
                size_t end = line.find('"', i + 1);
                out += line.substr(i + 1, end - i - 1);
                i = end + 1;
            } else if (isxdigit((unsigned char)c)) {
                out += char(std::stoi(line.substr(i, 2), nullptr, 16));
                i += 2;
            } else {
                ++i;
            }
        }
    }
    return out;
}

struct TestMessage {
    std::string to = "Sysop", from = "Someone", subject = "Subject";
    FtnAddress origin{0, 2, 5020, 2, 0}, destination{0, 2, 5020, 1, 0};
    uint32_t attributes = ATTR_PRIVATE;
    const char* area = nullptr;
    std::string text = "Hello\r";
};

// A packet of the kind (type-2 family or P2K) with the messages, written through our writers.
inline std::string build_packet(const std::string& path, int kind, const std::vector<TestMessage>& messages,
                                const char* password = "PKTPW", bool terminate = true,
                                FtnAddress o = FtnAddress{1, 2, 5020, 2, 7},
                                FtnAddress d = FtnAddress{1, 2, 5020, 1, 0}) {
    BufferedFile* f = file_open(path.c_str(), "w+bc");
    pkt_write_header(f, kind, &o, &d, password);
    for (const TestMessage& m : messages) {
        int form = kind == PKT_P2K ? FORM_P2K : FORM_PACKED;
        msg_write_header(form, f, m.from.c_str(), m.to.c_str(), &m.attributes, m.subject.c_str(), nullptr,
                         &m.origin, &m.destination, m.area);
        std::string body = kind == PKT_P2K ? "\001PID x\r" + m.text : m.text;
        std::string src = path + ".body";
        write_text(src, body);
        BufferedFile* s = file_open(src.c_str(), "rb");
        msg_copy_body(s, f, form, 1);
        file_close(s);
        unlink(src.c_str());
    }
    if (terminate && kind != PKT_P2K) file_write("\0\0", 1, 2, f);
    file_close(f);
    return read_text(path);
}
