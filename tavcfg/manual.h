// The manual "tav.doc": help text 155 of tavcfg.dat sets the page layout of the contents and of the
// body and pulls in other help texts; headings are numbered, pages get headers, footers and form feeds,
// paragraphs are word-wrapped.
#pragma once

#include <cstdint>
#include <string>

// 1 written into the current directory; 0 when help text 155 cannot be read or tav.doc not written.
int write_manual();

// One page state: the contents and the body each have their own.
struct ManualPage {
    std::string out; // what was written
    std::string header, header_right, footer;
    uint8_t flags = 0; // MANUAL_DECIMAL, MANUAL_RAW, MANUAL_HEADER_DONE
    int page = 0;      // pages finished
    int line = 0;      // lines on the current page
    int length = 60;
    char rule = '-';
    int margin = 0, width = 70;
    int counters[10] = {};
    int level = 0;
    std::string carry;
};
enum : uint8_t { MANUAL_DECIMAL = 1, MANUAL_RAW = 2, MANUAL_HEADER_DONE = 4 };

// The whole document from a master text (lines ended by 0x7F); read_topic gives an included text. An
// include line is "@@I N MASK": after "@@" a word, the help text's number and its hidden sections.
std::string manual_build(const std::string& master, bool (*read_topic)(uint32_t n, std::string* text));
void manual_line(ManualPage* page, const std::string& text);
void manual_page_end(ManualPage* page);
// "xii" for 12 up to 99, decimal above.
std::string manual_page_number(int number, bool decimal);
// A text without its "^^" marks, the sections hidden by the mask (bit i: the section after the i-th
// mark, from 0) and every stretch from a backquote and TAB to the end of its line.
std::string manual_strip_sections(const std::string& text, uint32_t mask);
// One line cleaned: a coloured bullet at its start becomes a heading (unless bullet headings are off),
// colour escapes and "%%" go, a bullet becomes "o".
std::string manual_strip_markup(const std::string& line, bool bullet_headings);
