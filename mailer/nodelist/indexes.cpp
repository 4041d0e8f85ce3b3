// The five index readers. Every count, offset and record number an index holds is checked against
// the block or file it points into before it is used, and tree walks are bounded in depth, so a
// damaged or hostile index gives no node instead of a read outside the data or an endless walk.
#include "mailer/nodelist/nodelist.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "mailer/nodelist/index_records.h"

#include <cstring>
#include <string>

namespace {

// Deeper than any index a nodelist of 65535 zones could need; a cycle of blocks ends here.
const int MAX_TREE_DEPTH = 64;
// Finds an address in one of five index formats and builds a new node record, which the caller
// owns. A reader goes from the index to an offset, from there to a line or a set of texts, and
// hands these to the line parser; a failure on the way gives null. Version 7 and FrontDoor walk a
// tree of blocks, "nodelist.idx" and "nodeindx.sg" are scanned from the front, and goldnode is
// bisected. Nothing is kept between calls: files are opened for one look-up, and only the nodelist
// directory comes from the configuration.
const size_t MAX_LINE = 255;

std::string nodelist_path(const char* name) {
    return path_join(g_config.nodelist_dir(), name);
}

// A file name an index states: taken as it stands when absolute, else inside the nodelist directory.
std::string listed_path(const std::string& name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return name;
    return nodelist_path(name.c_str());
}

// Closes the file when the scope ends, so the many early returns leave nothing open. It must not
// be copied, since both copies would close the same file.
struct OpenFile {
    BufferedFile* f = nullptr;
    OpenFile(const std::string& path, const char* mode) : f(file_open(path.c_str(), mode)) {}
    ~OpenFile() {
        if (f) file_close(f);
    }
    explicit operator bool() const { return f != nullptr; }
};

// Up to n bytes at offset; the number read.
size_t read_some(BufferedFile* f, uint64_t offset, void* buffer, size_t n) {
    // An offset above INT64_MAX would turn negative in the cast, so it counts as nothing read, as
    // a failed seek does.
    if (offset > uint64_t(INT64_MAX) || file_seek(f, int64_t(offset), 0) < 0) return 0;
    return file_read(buffer, 1, n, f);
}
// A short read counts as failure, so callers may use the whole buffer after true.
bool read_exact(BufferedFile* f, uint64_t offset, void* buffer, size_t n) {
    return read_some(f, offset, buffer, n) == n;
}

FtnAddress make_address(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
    return FtnAddress{0, zone, net, node, point};
}

// The line text at offset, cut at its end (CR, LF or NUL); false when nothing could be read.
bool read_line_at(BufferedFile* f, uint64_t offset, std::string* line) {
    char buffer[MAX_LINE];
    // At most 255 bytes are looked at; a longer line is cut there and is no error. A line end
    // right at the offset gives an empty text and true.
    size_t n = read_some(f, offset, buffer, sizeof buffer);
    if (n == 0) return false;
    size_t end = 0;
    while (end < n && buffer[end] != '\r' && buffer[end] != '\n' && buffer[end] != 0)
        end++;
    line->assign(buffer, end);
    return true;
}

// The node from a whole nodelist line (keyword, number, then the fields the node is made from).
NodeRecord* node_from_whole_line(const std::string& line, const char* password) {
    // "Hub,100,Sys,City" is passed on as "Sys,City". With fewer than two commas there is nothing
    // to build a node from.
    size_t first = line.find(',');
    size_t second = first == std::string::npos ? first : line.find(',', first + 1);
    if (second == std::string::npos) return nullptr;
    return node_from_nodelist_line(line.c_str() + second + 1, password);
}

// ---- Version 7 ----

enum : size_t { V7_BLOCK = 512 };
const uint32_t V7_LEAF = 0xFFFFFFFF;
// Indexed by 0 to 39: the text has 39 characters, and index 39 lands on its closing NUL, still
// inside the array.
const char V7_DIGITS[] = " EANROSTILCHBDMUGPKYWFVJXZQ-'0123456789";

// The key of an entry, or false when it does not lie inside the block read.
bool v7_key(uint8_t* block, size_t have, uint8_t* entry, FtnAddress* key) {
    V7LeafEntry e{entry}; // an index entry starts the same way
    size_t at = e.key_offset(), length = e.key_length();
    // Six bytes mean a key without a point, which then counts as 0. Of a key longer than eight
    // bytes the first eight are taken.
    size_t need = length == 6 ? 6 : 8;
    // The end of the key is compared with the bytes really read: with 512 read, a six-byte key at
    // 506 just fits and an eight-byte one does not.
    if (length < 6 || length == 7 || at + need > have) return false;
    V7Key k{block + at};
    *key = make_address(k.zone(), k.net(), k.node(), need == 8 ? k.point() : 0);
    return true;
}

// Base-40 unpacking: every two bytes give three characters.
std::string v7_unpack(const uint8_t* packed, size_t n) {
    std::string out;
    // An odd byte at the end has no partner and is skipped.
    for (size_t i = 0; i + 1 < n; i += 2) {
        // The first character has the weight 1600, the second 40, the third 1. The bytes 93 06 are
        // 1683 = 1 * 1600 + 2 * 40 + 3, which gives "EAN".
        unsigned v = cfg_get16(packed + i);
        // Values from 64000 up divide to 40, one past the digits, and the remainder brings them
        // back to 0.
        out += V7_DIGITS[(v / 1600) % 40];
        out += V7_DIGITS[(v / 40) % 40];
        out += V7_DIGITS[v % 40];
    }
    return out;
}

// The offset of the node's record in "nodex.dat", or false.
bool v7_walk(BufferedFile* ndx, const FtnAddress* address, uint32_t* data_offset) {
    uint8_t control[V7Control::SIZE];
    if (!read_exact(ndx, 0, control, sizeof control)) return false;
    uint32_t block_size = V7Control{control}.block_size(), number = V7Control{control}.root();
    // With a size of 0 any block number would lead back to the start of the file.
    if (block_size == 0) return false;
    uint8_t block[V7_BLOCK];
    for (int depth = 0; depth < MAX_TREE_DEPTH; depth++) {
        // Blocks lie block_size apart, but at most 512 bytes of one are read. The product is
        // formed in 64 bits, as a 32-bit number times the size could wrap. A short last block is
        // accepted if its head and entries are there.
        size_t have = read_some(ndx, uint64_t(number) * block_size, block, sizeof block);
        if (have < V7BlockHead::SIZE) return false;
        V7BlockHead head{block};
        bool leaf = head.first_child() == V7_LEAF;
        size_t count = head.count(), size = leaf ? size_t(V7LeafEntry::SIZE) : size_t(V7IndexEntry::SIZE);
        // After this check entries and count - 1 can be used freely below. In 512 bytes there is
        // room for 62 leaf entries or 41 index entries.
        if (count == 0 || V7BlockHead::SIZE + count * size > have) return false;
        uint8_t* entries = block + V7BlockHead::SIZE;
        if (leaf) {
            // The leaf is searched from end to end, so its entries need not be in order.
            for (size_t i = 0; i < count; i++) {
                FtnAddress key;
                if (!v7_key(block, have, entries + i * size, &key)) return false;
                if (address_order(&key, address) == 0) {
                    *data_offset = V7LeafEntry{entries + i * size}.data_offset();
                    return true;
                }
            }
            return false;
        }
        size_t i = 0;
        int order = -1;
        // Stops at the first key not below the address; this relies on the keys of an index block
        // being in ascending order.
        for (; i < count; i++) {
            FtnAddress key;
            if (!v7_key(block, have, entries + i * size, &key)) return false;
            if ((order = address_order(&key, address)) >= 0) break;
        }
        // A key held by an index block is the node's own entry: its data offset is the record.
        if (i < count && order == 0) {
            *data_offset = V7IndexEntry{entries + i * size}.data_offset();
            return true;
        }
        // Goes down the child just left of the key that stopped the search. With keys 10, 20 and
        // 30, address 25 stops at 30 and takes the child of 20; 5 takes the head's first child,
        // and 35 the child of 30.
        if (i == count)
            number = V7IndexEntry{entries + (count - 1) * size}.child();
        else if (i == 0)
            number = head.first_child();
        else
            number = V7IndexEntry{entries + (i - 1) * size}.child();
    }
    return false;
}

} // namespace

// The header declares these tables extern, so they are defined outside the unnamed namespace.
CF_TABLE_DEFINE(v7_control_table, V7_CONTROL_FIELDS, V7Control::SIZE)
CF_TABLE_DEFINE(v7_block_head_table, V7_BLOCK_HEAD_FIELDS, V7BlockHead::SIZE)
CF_TABLE_DEFINE(v7_index_entry_table, V7_INDEX_ENTRY_FIELDS, V7IndexEntry::SIZE)
CF_TABLE_DEFINE(v7_leaf_entry_table, V7_LEAF_ENTRY_FIELDS, V7LeafEntry::SIZE)
CF_TABLE_DEFINE(v7_key_table, V7_KEY_FIELDS, V7Key::SIZE)
CF_TABLE_DEFINE(v7_dat_record_table, V7_DAT_FIELDS, V7DatRecord::SIZE)
CF_TABLE_DEFINE(v7_dtp_header_table, V7_DTP_FIELDS, V7DtpHeader::SIZE)
CF_TABLE_DEFINE(fdx_header_table, FDX_HEADER_FIELDS, FdxHeader::SIZE)
CF_TABLE_DEFINE(fdx_block_head_table, FDX_BLOCK_HEAD_FIELDS, FdxBlockHead::SIZE)
CF_TABLE_DEFINE(fdx_entry_table, FDX_ENTRY_FIELDS, FdxEntry::SIZE)
CF_TABLE_DEFINE(idx_run_table, IDX_RUN_FIELDS, IdxRun::SIZE)
CF_TABLE_DEFINE(sg_index_table, SG_INDEX_FIELDS, SgIndexRecord::SIZE)
CF_TABLE_DEFINE(gxn_record_table, GXN_FIELDS, GxnRecord::SIZE)

NodeRecord* nodelist_find_v7(const FtnAddress* address) {
    // Opened and its head read before the search, so without a readable "nodex.dtp" there is no
    // node, even for a record that would not need a line from it.
    OpenFile dtp(nodelist_path("nodex.dtp"), "rs");
    uint8_t header[V7DtpHeader::SIZE];
    if (!dtp || !read_exact(dtp.f, 0, header, sizeof header)) return nullptr;
    // Set only when the walk succeeds; the inner scope closes the index before the data file is
    // opened.
    uint32_t offset;
    {
        OpenFile ndx(nodelist_path("nodex.ndx"), "rs");
        if (!ndx || !v7_walk(ndx.f, address, &offset)) return nullptr;
    }
    OpenFile dat(nodelist_path("nodex.dat"), "rs");
    uint8_t record[V7DatRecord::SIZE];
    if (!dat || !read_exact(dat.f, offset, record, sizeof record)) return nullptr;
    V7DatRecord r{record};
    uint16_t node_flags = r.node_flags();
    size_t phone = r.phone_length(), password_length = r.password_length(), packed_length = r.packed_length();
    size_t system = r.system_length(), sysop = r.sysop_length(), location = r.location_length();
    // The three lengths are single bytes, so their sum cannot exceed this buffer.
    uint8_t tail[3 * 255];
    if (!read_exact(dat.f, uint64_t(offset) + V7DatRecord::SIZE, tail, phone + password_length + packed_length))
        return nullptr;
    std::string password(reinterpret_cast<const char*>(tail + phone), password_length);
    password.resize(strnlen(password.data(), password.size())); // a padded field ends at its first NUL
    std::string names = v7_unpack(tail + phone + password_length, packed_length);

    // The raw line's offset: eight hexadecimal digits after the three names.
    size_t at = system + sysop + location;
    bool has_line = at + 8 <= names.size();
    uint32_t line_offset = 0;
    for (size_t i = 0; has_line && i < 8; i++) {
        char c = names[at + i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) has_line = false;
        // "0000012C" gives 300. For a bad character the digit is -1 and the mask only keeps the
        // shift defined, as the result is then not used.
        line_offset = line_offset << 4 | uint32_t(digit & 15);
    }
    if (has_line) {
        V7DtpHeader dtp_head{header};
        // With bases 5 and 2 and an offset of 300 the line stands at 307, or at 305 when 0x1000 is
        // set.
        uint64_t pos = uint64_t(dtp_head.line_base()) + line_offset + (node_flags & 0x1000 ? 0 : dtp_head.node_base());
        uint8_t length[2];
        if (!read_exact(dtp.f, pos, length, 2)) return nullptr;
        // Two bytes of length precede the text. A length above 255 is cut, which leaves room for
        // the NUL that strcspn needs below.
        size_t n = cfg_get16(length) < MAX_LINE ? cfg_get16(length) : MAX_LINE;
        char text[MAX_LINE + 1];
        if (!read_exact(dtp.f, pos + 2, text, n)) return nullptr;
        text[n] = 0;
        return node_from_whole_line(std::string(text, strcspn(text, "\r\n")), password.c_str());
    }
    // Without a raw line the node gets just the sysop's name and the password.
    NodeRecord* node = new NodeRecord;
    // The sysop's name follows the system's. The comparison keeps substr from throwing when the
    // stated length runs past the text, and the name is cut at 25 characters.
    if (system < names.size()) node->name = names.substr(system, sysop < 25 ? sysop : 25);
    if (!password.empty()) node_set_passwords(node, 0, "", "", password.c_str(), "");
    return node;
}

// ---- FrontDoor ----

namespace {

enum : size_t { FDX_BLOCK = 741 };
// Flags in the top byte of a locator. They choose the file and have to be masked off before the
// rest can serve as an offset.
enum : uint32_t { FDX_NO_LINE = 0x01000000, FDX_NET_PVT = 0x10000000, FDX_POINT_PVT = 0x20000000 };

bool fdx_search(BufferedFile* fdx, uint32_t number, const FtnAddress* address, uint32_t* locator) {
    uint8_t block[FDX_BLOCK];
    // Block 0 is the file's header, so a child number of 0 means that there is no further block.
    for (int depth = 0; depth < MAX_TREE_DEPTH && number != 0; depth++) {
        if (!read_exact(fdx, uint64_t(number) * FDX_BLOCK, block, sizeof block)) return false;
        FdxBlockHead head{block};
        size_t count = head.count();
        // A block has room for 5 + 32 * 23 = 741 bytes, so a count above 32 is refused.
        if (count == 0 || FdxBlockHead::SIZE + count * FdxEntry::SIZE > FDX_BLOCK) return false;
        uint8_t* entries = block + FdxBlockHead::SIZE;
        size_t i = 0;
        uint32_t next = 0;
        for (; i < count; i++) {
            FdxEntry e{entries + i * FdxEntry::SIZE};
            FtnAddress key = make_address(e.zone(), e.net(), e.node(), e.point());
            // The address is the first argument here, the other way round from the Version 7 walk:
            // a negative result means that it lies before this key.
            int order = address_order(address, &key);
            if (order == 0) {
                *locator = e.locator();
                return true;
            }
            if (order < 0) {
                next = i == 0 ? head.first_child() : FdxEntry{entries + (i - 1) * FdxEntry::SIZE}.child();
                break;
            }
        }
        // The address is above the keys of this block, so the walk goes on under the last one.
        if (i == count) next = FdxEntry{entries + (count - 1) * FdxEntry::SIZE}.child();
        number = next;
    }
    return false;
}

} // namespace

NodeRecord* nodelist_find_fdx(const FtnAddress* address, int kind) {
    uint8_t header[FdxHeader::SIZE];
    uint32_t locator;
    {
        OpenFile fdx(nodelist_path("nodelist.fdx"), "rs");
        if (!fdx || !read_exact(fdx.f, 0, header, sizeof header)) return nullptr;
        if (!fdx_search(fdx.f, FdxHeader{header}.root(), address, &locator)) return nullptr;
    }
    const char* prefix = kind == NODELIST_FDX_IM ? "im" : "fd";
    std::string path;
    // The private lists are tested first, so the no-line flag counts only for an entry that is in
    // neither. Locator 0x10000123 leads to offset 0x123 of "fdnet.pvt" or "imnet.pvt".
    if (locator & FDX_NET_PVT)
        path = nodelist_path((std::string(prefix) + "net.pvt").c_str());
    else if (locator & FDX_POINT_PVT)
        path = nodelist_path((std::string(prefix) + "point.pvt").c_str());
    else if (locator & FDX_NO_LINE)
        return nullptr;
    else {
        // The field is three bytes and need not end in a NUL, so it is copied by length first;
        // c_str then cuts it at a NUL if there is one.
        std::string extension(reinterpret_cast<const char*>(FdxHeader{header}.extension()), FdxHeader::extension_size);
        path = nodelist_path(("nodelist." + std::string(extension.c_str())).c_str());
    }
    OpenFile list(path, "rbs");
    std::string line;
    if (!list || !read_line_at(list.f, locator & ~(FDX_NO_LINE | FDX_NET_PVT | FDX_POINT_PVT), &line))
        return nullptr;
    return node_from_whole_line(line, nullptr);
}

// ---- "nodelist.idx" ----

namespace {
enum : size_t { IDX_NAME = 80 };
}

NodeRecord* nodelist_find_idx(const FtnAddress* address) {
    OpenFile idx(nodelist_path("nodelist.idx"), "rbCss");
    if (!idx) return nullptr;
    int64_t size = file_size(idx.f);
    uint8_t b[8];
    if (!read_exact(idx.f, 0, b, 2)) return nullptr;
    // The layout is a file count, 80-byte names, a count of nets, their keys and then their
    // locators. With two files the second count is at 162 and the keys start at 164; with three
    // keys the locators start at 176.
    uint64_t files = cfg_get16(b), keys_at = IDX_NAME * files + 4;
    if (!read_exact(idx.f, IDX_NAME * files + 2, b, 2)) return nullptr;
    uint64_t zones = cfg_get16(b);
    // A key is the zone in the high word and the net in the low one: 2:5020 is 0x0002139C.
    uint32_t wanted = uint32_t(address->zone) << 16 | address->net;
    uint64_t k = 0;
    for (;; k++) {
        // The keys are scanned one after another; running out of them or out of file means that
        // the net is not listed.
        if (k == zones || !read_exact(idx.f, keys_at + 4 * k, b, 4)) return nullptr;
        if (cfg_get32(b) == wanted) break;
    }
    if (!read_exact(idx.f, keys_at + 4 * zones + 4 * k, b, 4)) return nullptr;
    // The top byte numbers the list file and the low 24 bits are the offset of the net's run in
    // this index.
    uint32_t locator = cfg_get32(b), file_number = locator >> 24;
    uint32_t want_pair = uint32_t(address->node) << 16 | address->point;
    uint32_t line_offset = 0, previous = 0;
    bool found = false;
    // A run has no stored length. It ends at the address looked for, at a value lower than the one
    // before, or at the end of the file; a failed file_size, being negative, ends the loop at
    // once.
    for (uint64_t at = locator & 0xFFFFFF; int64_t(at + 8) <= size; at += 8) {
        if (!read_exact(idx.f, at, b, IdxRun::SIZE)) return nullptr;
        uint32_t value = IdxRun{b}.node_point();
        if (at != (locator & 0xFFFFFF) && value < previous) break; // the next net's run
        if (value == want_pair) {
            line_offset = IdxRun{b}.line_offset();
            found = true;
            break;
        }
        previous = value;
    }
    // The file number comes from the index, so it is checked before it selects a name.
    if (!found || file_number >= files) return nullptr;
    // One byte more than the field and zero-filled, so a name that uses the full 80 bytes is still
    // terminated.
    char name[IDX_NAME + 1] = {};
    if (!read_exact(idx.f, uint64_t(IDX_NAME) * file_number + 2, name, IDX_NAME)) return nullptr;
    // A leading '+' is not part of the file name.
    const char* n = name[0] == '+' ? name + 1 : name;
    OpenFile list(listed_path(n), "rbs");
    std::string line;
    if (!list || !read_line_at(list.f, line_offset, &line)) return nullptr;
    return node_from_whole_line(line, nullptr);
}

// ---- "nodeindx.sg" ----

namespace {
enum : size_t { SG_SKIP = 12 };
}

NodeRecord* nodelist_find_sg(const FtnAddress* address) {
    uint32_t offset = 0;
    {
        OpenFile index(nodelist_path("nodeindx.sg"), "rbCs");
        if (!index) return nullptr;
        uint8_t r[SgIndexRecord::SIZE];
        SgIndexRecord v{r};
        // The index states no count: the scan ends at a match or at the first record that cannot
        // be read in full, which is also the normal end of the file.
        for (uint64_t at = 0;; at += SgIndexRecord::SIZE) {
            if (!read_exact(index.f, at, r, sizeof r)) return nullptr;
            FtnAddress key = make_address(v.zone(), v.net(), v.node(), v.point());
            if (address_order(&key, address) == 0) {
                offset = v.offset();
                break;
            }
        }
    }
    OpenFile list(nodelist_path("nodelist.sg"), "rb");
    uint8_t b[2];
    if (!list || !read_exact(list.f, offset, b, 2)) return nullptr;
    size_t length = cfg_get16(b);
    std::string record(length, '\0');
    if (!read_exact(list.f, uint64_t(offset) + 2, record.data(), length)) return nullptr;
    // sysop name, system name, phone, location, flags
    std::string texts[5];
    size_t at = SG_SKIP;
    for (std::string& t : texts) {
        // Texts are stored as a length byte and the characters. A record that ends before the
        // fifth text gives no node.
        if (at >= length) return nullptr;
        size_t n = uint8_t(record[at++]);
        // The position is at most length here, so the subtraction cannot wrap.
        if (n > length - at) return nullptr;
        t.assign(record, at, n);
        at += n;
    }
    // Puts the texts in the order of a nodelist line: system, location, sysop, phone, an empty
    // speed field, flags. Keyword and number are left out, as the parser expects its text without
    // them.
    std::string line = texts[1] + "," + texts[3] + "," + texts[0] + "," + texts[2] + ",," + texts[4];
    return node_from_nodelist_line(line.c_str(), nullptr);
}

// ---- GoldED goldnode ----

NodeRecord* nodelist_find_goldnode(const FtnAddress* address) {
    uint32_t file_index = 0, line_offset = 0;
    {
        OpenFile gxa(nodelist_path("goldnode.gxa"), "rb512Css");
        OpenFile gxn(nodelist_path("goldnode.gxn"), "rbCss");
        if (!gxa || !gxn) return nullptr;
        // "goldnode.gxa" is a list of 4-byte record numbers in address order, each naming a
        // 48-byte record of "goldnode.gxn"; its size gives the count.
        int64_t size = file_size(gxa.f);
        if (size < 0) return nullptr;
        // Half-open bisection over the record numbers in address order.
        uint64_t low = 0, high = uint64_t(size) / 4;
        bool found = false;
        uint8_t b[GxnRecord::SIZE];
        GxnRecord record{b};
        // With 20 bytes there are five entries: the first probe is 2, then 1 for a lower address
        // or 4 for a higher one. The range shrinks each time, so the loop ends even when the order
        // is damaged.
        while (low < high && !found) {
            uint64_t middle = low + (high - low) / 2;
            if (!read_exact(gxa.f, 4 * middle, b, 4)) return nullptr;
            // The buffer serves twice: the record number is taken from it before the read replaces
            // it with the record.
            if (!read_exact(gxn.f, uint64_t(cfg_get32(b)) * GxnRecord::SIZE, b, GxnRecord::SIZE)) return nullptr;
            FtnAddress key = make_address(record.zone(), record.net(), record.node(), record.point());
            int order = address_order(address, &key);
            if (order == 0)
                found = true;
            else if (order < 0)
                high = middle;
            else
                low = middle + 1;
        }
        if (!found) return nullptr;
        // The record still holds the match here, and its buffer goes away with this scope. The
        // list's number shares the locator's 32 bits, so it is masked off the offset.
        file_index = record.file_index();
        line_offset = record.locator() & 0xFFFFFF;
    }
    if (file_index == 0xFF) return nullptr;
    std::string list_name;
    {
        OpenFile gxl(nodelist_path("goldnode.gxl"), "rbCss");
        if (!gxl) return nullptr;
        char text[512];
        bool found = false, at_start = true;
        for (uint32_t n = 0; file_read_line(text, gxl.f);) {
            size_t length = strlen(text);
            // The file's number is the zero-based number of a line in "goldnode.gxl", so it can
            // match only where a line begins, not at a later piece of one.
            if (at_start && n == file_index) {
                found = true;
                break;
            }
            // A piece of an over-long line is not a line of its own.
            at_start = length < sizeof text - 1 || text[length - 1] == '\n' || text[length - 1] == '\r';
            if (at_start) n++;
        }
        if (!found) return nullptr;
        // The name ends at the first blank, tab or line end; what follows on the line is ignored.
        list_name.assign(text, strcspn(text, " \t\r\n"));
    }
    OpenFile list(listed_path(list_name), "rbCss");
    std::string line;
    // An empty line or one starting with ';' holds no node entry, so an offset that leads there
    // gives none.
    if (!list || !read_line_at(list.f, line_offset, &line) || line.empty() || line[0] == ';') return nullptr;
    return node_from_whole_line(line, nullptr);
}
