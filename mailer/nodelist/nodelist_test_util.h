// Index fixtures for the nodelist tests: one nodelist file and the five index kinds over it, laid
// out byte by byte from the index formats (3 to 5 nodes each).
#pragma once

#include "core/config/config.h"
#include "core/ftn/address.h"
#include "tests/support/support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nodelist_fixture {

// A throwaway nodelist directory, set as the configured one.
struct Dir : TempDir {
    // The slash is needed because the writers below append bare file names to the configured
    // directory. A Dir must exist before any of them runs.
    Dir() { g_config.set_nodelist_dir((path + "/").c_str()); }
};

using Bytes = std::vector<uint8_t>;

// Grows the buffer to reach the offset and fills the gap with zeros, so fields can be laid out by
// offset and skipped ones read as 0. Bytes already present are overwritten, never moved.
inline void put8(Bytes& b, size_t at, unsigned v) {
    if (b.size() < at + 1) b.resize(at + 1);
    b[at] = uint8_t(v);
}
// Low byte first: net 280 (0x0118) is stored as 18 01.
inline void put16(Bytes& b, size_t at, unsigned v) {
    put8(b, at, v & 0xFF);
    put8(b, at + 1, v >> 8 & 0xFF);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}
// High byte first: net 280 is stored as 01 18. Only the address fields of the FrontDoor entries
// use this order.
inline void put_be16(Bytes& b, size_t at, unsigned v) {
    put8(b, at, v >> 8 & 0xFF);
    put8(b, at + 1, v & 0xFF);
}
// Writes no terminator; a fixed-width field ends by the zeros around it.
inline void put_text(Bytes& b, size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); i++)
        put8(b, at + i, uint8_t(s[i]));
}
inline void append(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

inline void write_file(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline void write_file(const std::string& path, const std::string& s) {
    std::ofstream(path, std::ios::binary) << s;
}
inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The nodes every fixture holds, in address order.
inline const FtnAddress A1{0, 2, 280, 1, 0};   // binkp, port 24555, online 00:00-01:00
inline const FtnAddress A1P5{0, 2, 280, 1, 5}; // point: e-mail (IUC)
inline const FtnAddress A2{0, 2, 280, 2, 0};   // e-mail (IMI)
inline const FtnAddress A3{0, 2, 280, 3, 0};   // no Internet flags
inline const FtnAddress A281{0, 2, 281, 1, 0}; // binkp without port, in the next net
// Sorts between 2:280/3 and 2:281/1, so a search ends between two existing keys and not beyond the
// last one.
inline const FtnAddress MISSING{0, 2, 280, 4, 0};

// These lines start at the comma after an empty keyword, so that "Point" can be put in front of a
// point's line. The system name doubles as the host name here.
inline const char* const LINE_A1 = ",1,binkp.example.org,Town,Anna_Bell,-Unpublished-,300,CM,IBN:24555,TAB";
inline const char* const LINE_A1P5 = ",5,Point_Five,Town,Pete_Five,-Unpublished-,300,IUC:pete@example.org";
inline const char* const LINE_A2 = ",2,Mail_Node,Town,Bob_Carr,-Unpublished-,300,IMI:bob@example.org";
inline const char* const LINE_A3 = ",3,No_Internet,Town,Carl_Dunn,31-10-1234567,9600,CM";
inline const char* const LINE_A281 = ",1,other.example.net,Elsewhere,Dora_Eck,-Unpublished-,300,BND";

// "nodelist.123": a header comment, then the lines; the offset of each line start.
struct ListFile {
    std::string text;
    size_t a1, a1p5, a2, a3, a281;
};
inline ListFile list_file() {
    ListFile l;
    l.text = ";A Test nodelist\r\nZone,2,Zone_Two,Somewhere,Zed,-Unpublished-,300,CM\r\n"
             "Host,280,Net_280,Town,Hal,-Unpublished-,300,CM\r\n";
    // Takes the offset before appending, so it names the first byte of the line. The three header
    // lines take 18, 52 and 48 bytes with their CR LF, which puts a1 at 118 and a2 at 190.
    auto add = [&](const char* line) {
        size_t at = l.text.size();
        l.text += line;
        l.text += "\r\n";
        return at;
    };
    l.a1 = add(LINE_A1);
    l.a2 = add(LINE_A2);
    l.a3 = add(LINE_A3);
    l.text += "Host,281,Net_281,Elsewhere,Ina,-Unpublished-,300,CM\r\n";
    l.a281 = add(LINE_A281);
    l.text += "Boss,2:280/1\r\n";
    // The point comes last, so offsets do not rise with addresses, and this offset names the word
    // "Point", not the comma.
    l.a1p5 = add(("Point" + std::string(LINE_A1P5)).c_str());
    return l;
}

// ---- Version 7 ----

inline unsigned v7_digit(char c) {
    static const char digits[] = " EANROSTILCHBDMUGPKYWFVJXZQ-'0123456789";
    // The 39 characters and the closing zero make up exactly 40 elements, so the loop stays inside
    // the array. A character outside the table, such as a lower-case letter, falls through to 0
    // and packs as a blank.
    for (unsigned i = 0; i < 40; i++)
        if (digits[i] == c) return i;
    return 0;
}
// Base-40 packing, three characters to two bytes (padded with blanks).
inline Bytes v7_pack(std::string text) {
    while (text.size() % 3)
        text += ' ';
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 3) {
        // "TOW" has the digits 7, 5 and 20: 7 * 1600 + 5 * 40 + 20 = 11420 = 0x2C9C, stored as 9C
        // 2C. Three table characters give at most 62358, which fits 16 bits.
        unsigned v = v7_digit(text[i]) * 1600 + v7_digit(text[i + 1]) * 40 + v7_digit(text[i + 2]);
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

// nodex.dat record: 22 bytes, phone, password, packed names (+ 8 hex digits of the raw line or not).
inline size_t v7_record(Bytes& dat, const FtnAddress& a, uint16_t flags, const std::string& password,
                        const std::string& system, const std::string& sysop, const std::string& location,
                        const std::string& line_digits) {
    size_t at = dat.size();
    const std::string phone = "-UNPUBLISHED-";
    // The names are packed as one run without separators, and only the length bytes below tell
    // them apart. For 2:280/1 that is 17 + 9 + 4 + 8 = 38 characters, padded to 39 and packed into
    // 26 bytes.
    Bytes packed = v7_pack(system + sysop + location + line_digits);
    put16(dat, at + 0, a.zone);
    put16(dat, at + 2, a.net);
    put16(dat, at + 4, a.node);
    put16(dat, at + 6, 0); // hub
    put16(dat, at + 12, flags);
    put8(dat, at + 14, 0);
    put8(dat, at + 15, unsigned(phone.size()));
    put8(dat, at + 16, unsigned(password.size()));
    // These three lengths count characters before packing, while byte 20 counts packed bytes. The
    // line digits have no length of their own and are found right after the location.
    put8(dat, at + 17, unsigned(system.size()));
    put8(dat, at + 18, unsigned(sysop.size()));
    put8(dat, at + 19, unsigned(location.size()));
    put8(dat, at + 20, unsigned(packed.size()));
    put8(dat, at + 21, 30);
    append(dat, phone);
    append(dat, password);
    dat.insert(dat.end(), packed.begin(), packed.end());
    return at;
}

// A key is 6 bytes, or 8 with the point, and the length stored in its block entry must agree.
inline void v7_key(Bytes& block, size_t key_at, const FtnAddress& a, bool with_point) {
    put16(block, key_at, a.zone);
    put16(block, key_at + 2, a.net);
    put16(block, key_at + 4, a.node);
    if (with_point) put16(block, key_at + 6, a.point);
}

// Root (block 1): an index block with one key (2:280/2, found in the index block itself), its first
// child block 2 [2:280/1, 2:280/1.5], its entry's child block 3 [2:280/3, 2:281/1].
// nodex.dtp header bytes 3 and 4 are 5 and 2: a line sits at 5 + offset + 2, or at 5 + offset for
// a node with flag 0x1000. 2:280/3 has no raw line (its digits are no hex digits).
inline void write_v7() {
    Bytes dtp = {1, 0, 0, 5, 2, 0, 0};
    auto dtp_line = [&](const char* line, bool without_extra) {
        // Inverts the reader's sum. The first line starts at byte 7, so 7 - 5 - 2 stores 0; the
        // point's line starts at byte 81 and, without the extra 2, stores 76.
        size_t offset = dtp.size() - 5 - (without_extra ? 0 : 2);
        put16(dtp, dtp.size(), unsigned(strlen(line)));
        append(dtp, line);
        dtp.push_back(0);
        dtp.push_back(0);
        char digits[9];
        // Upper case matters: v7_digit knows no lower-case letters and would turn them into
        // blanks.
        snprintf(digits, sizeof digits, "%08zX", offset);
        return std::string(digits);
    };
    Bytes dat;
    std::string d1 = dtp_line(LINE_A1, false);
    size_t r1 = v7_record(dat, A1, 0, "", "BINKP EXAMPLE ORG", "ANNA BELL", "TOWN", d1);
    std::string d15 = dtp_line(("Point" + std::string(LINE_A1P5)).c_str(), true);
    // The flag 0x1000 and the true passed to dtp_line belong together; changing only one shifts
    // the line position by 2 bytes.
    size_t r15 = v7_record(dat, A1P5, 0x1000, "", "POINT FIVE", "PETE FIVE", "TOWN", d15);
    std::string d2 = dtp_line(LINE_A2, false);
    size_t r2 = v7_record(dat, A2, 0, "Mail1", "MAIL NODE", "BOB CARR", "TOWN", d2);
    size_t r3 = v7_record(dat, A3, 0, "Secret", "NO INTERNET", "CARL DUNN WHOSE NAME IS RATHER LONG", "TOWN",
                          "NOTHEXXX");
    std::string d281 = dtp_line(LINE_A281, false);
    size_t r281 = v7_record(dat, A281, 0, "", "OTHER EXAMPLE NET", "DORA ECK", "ELSEWHERE", d281);

    Bytes ndx;
    put16(ndx, 0, 512);
    put32(ndx, 2, 1);
    // Block 1: index.
    Bytes b1(512, 0);
    // Keys below the block's first key lie in this child, keys above it in the child named by the
    // entry. 2:280/3 is above 2:280/2 and so leads to block 3.
    put32(b1, 0, 2);
    put16(b1, 12, 1);
    // An index entry takes 12 bytes: key offset within the block, key length, record offset and
    // child block. A leaf entry has no child and takes 8, so the second leaf entry starts at 24.
    put16(b1, 16, 100);
    put16(b1, 18, 6);
    put32(b1, 20, uint32_t(r2));
    put32(b1, 24, 3);
    v7_key(b1, 100, A2, false);
    // Block 2: leaf.
    Bytes b2(512, 0);
    // This value in place of a first child marks the block as a leaf.
    put32(b2, 0, 0xFFFFFFFF);
    put16(b2, 12, 2);
    put16(b2, 16, 200);
    put16(b2, 18, 6);
    put32(b2, 20, uint32_t(r1));
    // Keys are reached through their stored offsets, so the gap between the end of the first key
    // at 206 and this one at 210 does no harm.
    put16(b2, 24, 210);
    put16(b2, 26, 8);
    put32(b2, 28, uint32_t(r15));
    v7_key(b2, 200, A1, false);
    v7_key(b2, 210, A1P5, true);
    // Block 3: leaf.
    Bytes b3(512, 0);
    put32(b3, 0, 0xFFFFFFFF);
    put16(b3, 12, 2);
    put16(b3, 16, 300);
    put16(b3, 18, 6);
    put32(b3, 20, uint32_t(r3));
    put16(b3, 24, 310);
    put16(b3, 26, 6);
    put32(b3, 28, uint32_t(r281));
    v7_key(b3, 300, A3, false);
    v7_key(b3, 310, A281, false);
    // The header is padded to a whole block and counts as block 0, so block n starts at n * 512
    // and the append order below must match the block numbers.
    ndx.resize(512);
    ndx.insert(ndx.end(), b1.begin(), b1.end());
    ndx.insert(ndx.end(), b2.begin(), b2.end());
    ndx.insert(ndx.end(), b3.begin(), b3.end());
    std::string dir = g_config.nodelist_dir();
    write_file(dir + "nodex.ndx", ndx);
    write_file(dir + "nodex.dat", dat);
    write_file(dir + "nodex.dtp", dtp);
}

// ---- FrontDoor ----

inline void fdx_entry(Bytes& b, size_t block_at, unsigned i, const FtnAddress& a, uint32_t locator,
                      unsigned above) {
    // An entry is 23 bytes after a 5-byte block head; 32 of them fill a block of 5 + 32 * 23 = 741
    // bytes. The locator and child number are low byte first, the address high byte first.
    size_t e = block_at + 5 + 23 * i;
    put32(b, e, locator);
    put16(b, e + 4, above);
    put_be16(b, e + 9, a.zone);
    put_be16(b, e + 11, a.net);
    put_be16(b, e + 13, a.node);
    put_be16(b, e + 15, a.point);
}

// Block 1 [2:280/1 (above: 3), 2:280/3 (above: 2)], block 2 [2:281/1 in the private net list],
// block 3 [2:280/1.5 in the private point list, 2:280/2 without a line].
inline void write_fdx(const ListFile& l, const char* prefix) {
    Bytes fdx(260 + 3 * 741 + 741, 0);
    put16(fdx, 8, 1);
    // The extension of the list file: it must match the name nodelist.123 under which the caller
    // writes the list text.
    put_text(fdx, 257, "123");
    size_t b1 = 741, b2 = 2 * 741, b3 = 3 * 741;
    put8(fdx, b1, 2);
    put16(fdx, b1 + 1, 0);
    // Block 3 holds what sorts between this entry and the next, 2:280/1.5 and 2:280/2; block 2
    // holds what follows 2:280/3.
    fdx_entry(fdx, b1, 0, A1, uint32_t(l.a1), 3);
    fdx_entry(fdx, b1, 1, A3, uint32_t(l.a3), 2);
    put8(fdx, b2, 1);
    // The low bits are an offset into the private list, whose only line starts at 0, and not into
    // the main nodelist.
    fdx_entry(fdx, b2, 0, A281, 0x10000000 | 0, 0);
    put8(fdx, b3, 2);
    fdx_entry(fdx, b3, 0, A1P5, 0x20000000 | 0, 0);
    // A real line offset stands beside the mark, so a reader that ignored the mark would land on a
    // valid line.
    fdx_entry(fdx, b3, 1, A2, 0x01000000 | uint32_t(l.a2), 0);
    std::string dir = g_config.nodelist_dir();
    write_file(dir + "nodelist.fdx", fdx);
    // For the prefix "im" the caller also has to create imnode.ctl, since nodelist_index_kind
    // looks for it.
    write_file(dir + prefix + "net.pvt", std::string(LINE_A281) + "\r\n");
    write_file(dir + prefix + "point.pvt", "Point" + std::string(LINE_A1P5) + "\r\n");
}

// ---- "nodelist.idx" ----

// One file name ("+nodelist.123", relative to the nodelist directory), two nets.
inline void write_idx(const ListFile& l) {
    Bytes idx;
    put16(idx, 0, 1);
    put_text(idx, 2, "+nodelist.123");
    // Extends the name field to its full 80 bytes, 2 to 81, so that the net count follows at 82.
    put8(idx, 81, 0);
    put16(idx, 82, 2);
    put32(idx, 84, 2u << 16 | 280);
    put32(idx, 88, 2u << 16 | 281);
    size_t runs = 100;
    // One run offset per net, in the order of the nets above. No run length is stored: the four
    // pairs of net 280 fill 100 to 131, and the run of net 281 ends with the file at 140.
    put32(idx, 92, uint32_t(runs));
    put32(idx, 96, uint32_t(runs + 4 * 8));
    put32(idx, runs + 0, 1u << 16 | 0);
    put32(idx, runs + 4, uint32_t(l.a1));
    put32(idx, runs + 8, 1u << 16 | 5);
    put32(idx, runs + 12, uint32_t(l.a1p5));
    put32(idx, runs + 16, 2u << 16 | 0);
    put32(idx, runs + 20, uint32_t(l.a2));
    put32(idx, runs + 24, 3u << 16 | 0);
    put32(idx, runs + 28, uint32_t(l.a3));
    // The same node and point as the first pair of net 280; only the choice of run tells the two
    // apart.
    put32(idx, runs + 32, 1u << 16 | 0);
    put32(idx, runs + 36, uint32_t(l.a281));
    write_file(std::string(g_config.nodelist_dir()) + "nodelist.idx", idx);
}

// ---- "nodeindx.sg" ----

inline size_t sg_record(Bytes& list, const std::string& sysop, const std::string& system,
                        const std::string& phone, const std::string& location, const std::string& flags) {
    size_t at = list.size();
    // The strings start 14 bytes into the record, after the length word and these 12 bytes. Their
    // order differs from a nodelist line, and there is no speed.
    Bytes body(12, 0xEE);
    for (const std::string* s : {&sysop, &system, &phone, &location, &flags}) {
        body.push_back(uint8_t(s->size()));
        append(body, *s);
    }
    // The length leaves out its own two bytes: the record of 2:280/3 has 12 + 5 + 39 = 56 and
    // takes 58 bytes in the file.
    put16(list, at, unsigned(body.size()));
    list.insert(list.end(), body.begin(), body.end());
    return at;
}

inline void write_sg() {
    Bytes list, index;
    // Entries are 12 bytes with no header or count, added in address order. The point 2:280/1.5
    // gets none, so this fixture cannot be used to find it.
    auto add = [&](const FtnAddress& a, size_t offset) {
        size_t at = index.size();
        put16(index, at, a.zone);
        put16(index, at + 2, a.net);
        put16(index, at + 4, a.node);
        put16(index, at + 6, a.point);
        put32(index, at + 8, uint32_t(offset));
    };
    add(A1, sg_record(list, "Anna_Bell", "binkp.example.org", "-Unpublished-", "Town", "CM,IBN:24555,TAB"));
    add(A2, sg_record(list, "Bob_Carr", "Mail_Node", "-Unpublished-", "Town", "IMI:bob@example.org"));
    add(A3, sg_record(list, "Carl_Dunn", "No_Internet", "31-10-1234567", "Town", "CM"));
    add(A281, sg_record(list, "Dora_Eck", "other.example.net", "-Unpublished-", "Elsewhere", "BND"));
    std::string dir = g_config.nodelist_dir();
    write_file(dir + "nodeindx.sg", index);
    write_file(dir + "nodelist.sg", list);
}

// ---- GoldED ----

// Records stored out of address order; the .gxa puts them in order. File 0 is "nodelist.123", file 1
// "points.lst" (whose line is a comment); one record has no line (file index 0xFF).
inline void write_goldnode(const ListFile& l) {
    Bytes gxn, gxa;
    auto record = [&](unsigned n, const FtnAddress& a, unsigned file, size_t offset) {
        size_t at = 48 * n;
        // The file number shares the word with the offset, which must stay below 0x1000000 or it
        // would spill into the number.
        put32(gxn, at, uint32_t(file) << 24 | uint32_t(offset));
        put16(gxn, at + 4, a.zone);
        put16(gxn, at + 6, a.net);
        put16(gxn, at + 8, a.node);
        put16(gxn, at + 10, a.point);
        // Stretches the last record to its full 48 bytes, so the file size is a whole number of
        // records.
        put8(gxn, at + 47, 0);
    };
    record(0, A281, 0, l.a281);
    record(1, A2, 0xFF, 0);
    record(2, A1, 0, l.a1);
    record(3, A3, 1, 0);
    record(4, A1P5, 0, l.a1p5);
    // Record numbers by rising address: 2 is 2:280/1, 4 its point 5, 1 and 3 are nodes 2 and 3,
    // and 0 is 2:281/1. A new record needs its number inserted at its sorted place.
    for (uint32_t n : {2u, 4u, 1u, 3u, 0u})
        put32(gxa, gxa.size(), n);
    std::string dir = g_config.nodelist_dir();
    write_file(dir + "goldnode.gxn", gxn);
    write_file(dir + "goldnode.gxa", gxa);
    // The position of a line here is the file number used in the records, so the order of the two
    // names must not change.
    write_file(dir + "goldnode.gxl", "nodelist.123 2 1\r\npoints.lst\r\n");
    write_file(dir + "points.lst", ";,3,commented,out,line\r\n");
}

} // namespace nodelist_fixture
