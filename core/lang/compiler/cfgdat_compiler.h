// The compiler of "tavcfg.dat": readable sources (lang/tavcfg/*.txt) to the file the configuration
// program reads. The source format is described at the top of lang/tavcfg/messages.txt.
#pragma once

#include "core/lang/cfgdat.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct CfgdatMessage {
    bool present = false;
    std::string text;
    bool raw = false;          // never used as a printf format
    bool screen_format = false; // the format of a screen's kind-5 node: checked against the screen
    std::string signature;     // what the program passes ("int str")
    std::string where;         // "file:line"
};

struct CfgdatScreen {
    bool present = false;
    ScreenDefinition definition;
    std::vector<std::string> names; // variable names by index
    std::string where;
};

struct CfgdatSource {
    std::vector<CfgdatMessage> messages; // by number
    std::vector<std::string> helps;      // by topic, decoded bytes
    std::vector<bool> help_present;
    std::vector<CfgdatScreen> screens;
    std::map<std::string, uint16_t> inline_texts; // screen texts given in place, numbered from 3000
    uint32_t next_inline = 3000;
    // References to check once every file is read: message numbers and help topics with where.
    std::vector<std::pair<uint32_t, std::string>> message_refs, help_refs;
};

// Parses one source file into src; 0 with *error ("file:line: why").
int cfgdat_parse_source(const std::string& path, const std::string& content, CfgdatSource* src,
                        std::string* error);
// Checks the whole source (references, formats, field widths) and makes the file image; the image is
// decoded back and compared before it is handed out. 0 with *error.
int cfgdat_build(const CfgdatSource& src, std::vector<uint8_t>* image, std::string* error);
// The bit stream of one screen definition, as the reader expects it. 0 with *error when a field does
// not fit its width.
int cfgdat_encode_screen(const ScreenDefinition& screen, std::vector<uint8_t>* out, std::string* error);
// C++ source of the program's own copy of the messages (array cfglang_builtin_bytes, its length) and
// the table of what the program passes to each (cfglang_signatures).
std::string cfgdat_builtin_source(const CfgdatSource& src);
