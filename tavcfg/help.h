// The help viewer behind F1: a full-screen window over a help text of tavcfg.dat, opened at the
// section of the current item, with links, the index, help on help and a history to go back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
    HELP_INDEX_TOPIC = 40,
    HELP_ON_HELP_TOPIC = 37,
    HELP_LINKS_MAX = 127, // hot-spot keys are 0x80 + index
    HELP_DEPTH_MAX = 255,
};

struct HelpLink {
    int line = 0;         // 0-based line of the text
    int start = 0;        // first and last screen column of its text in the line (0-based)
    int end = 0;
    int colour = -1;      // offset in the line of the opening escape's colour byte
    uint32_t topic = 0;   // target topic
    int target_line = 0;  // 0-based line to open at
};

struct HelpPage {
    std::vector<std::string> lines;
    std::vector<HelpLink> links;
    int item_line = -1; // the line of the current item's section, -1 when not found
};

// Turns a topic text into lines and links: colours mapped to the scheme, the sections of hidden items
// deleted, "@@" and "$$" lines dropped, bullets made "o" without graphic frames, the link targets read
// from the last line. item 0 looks for no section.
void help_scan(std::string text, uint32_t hidden_mask, int item, int graphic, HelpPage* page);

// Sets the help context (the item only when not 0) and shows the help.
int help_open(uint16_t topic, uint8_t item, uint32_t hidden_mask);
// Shows topics until the user leaves: 1 left with Esc, 0 a level was left with "B".
int help_viewer_run();
// 1 while the viewer's window is open.
int help_viewer_open();
