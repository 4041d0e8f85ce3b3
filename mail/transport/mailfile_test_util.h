// A sender, its node, entry and file record with fixed values, and a fixed clock and counters, for the
// tests of the e-mail file format (unit and interop).
#pragma once

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/crypto/transfer.h"
#include "core/file/file.h"
#include "core/ftn/address.h"
#include "core/os/os.h"
#include "mail/transport/mailfile.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/records.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Sat, 19 Dec 2026 13:05:09 UTC.
constexpr int64_t MAILFILE_TEST_TIME = 1797685509;

inline int64_t mailfile_test_wall() {
    return MAILFILE_TEST_TIME * 1000000000;
}
// A constant, so no time passes between two reads and a measured interval is 0.
inline int64_t mailfile_test_monotonic() {
    return 5000000000;
}
inline const ClockSource mailfile_test_clock = {mailfile_test_wall, mailfile_test_monotonic};
// The order matters: the second value appears as the sequence in message ids, the third at the end
// of the MIME boundary.
inline const MailFileCounters mailfile_test_counters = {
    [] { return uint32_t(1031); }, // thread 7 modulo 1024
    [] { return uint32_t(42); },
    [] { return uint32_t(99); },
};

// Sets up one complete sending case together with the global state it reads. The entry points at
// node, and the sender at entry and account, all inside this object, so a copied or moved fixture
// would still point into the old one.
struct MailFileFixture {
    NodeRecord node;
    QueueEntry entry;
    MailAccount account{};
    QueueRecord file;
    MailFileSender sender;
    std::vector<FtnAddress> akas;

    MailFileFixture(int protocol, int alphabet, uint32_t size = 100, const char* name = "report.zip") {
        setenv("TZ", "UTC", 1);
        tzset();
        clock_set_source(&mailfile_test_clock);
        mailfile_set_counters(&mailfile_test_counters);
        // Starts the transfer ids afresh, so an earlier fixture in the same process cannot shift
        // the expected id.
        transfer_id_reset();
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        g_config.set_sysop_name("Ann Sysop");
        FtnAddress main_address{0, 2, 5020, 1, 0};
        address_store(g_config.mail_address(), &main_address);
        akas = {main_address};
        address_set_tables(akas, {}, {});

        node.name = "Remote BBS";
        node.addresses = {FtnAddress{0, 2, 5020, 99, 0}};
        node.set_send_kind(NODE_KIND_MAIL);
        // The settings need their full, zeroed size first: m is a view whose setters write into
        // these bytes.
        node.send.bytes.assign(NodeMailSettings::size, 0);
        NodeMailSettings m = *node.send.mail_send();
        m.set_style(uint32_t(protocol));
        // RADIX85 has no number of its own here: it is stored as 3 with the wide flag set. A
        // negative alphabet becomes 0, as the field is unsigned.
        m.set_encoding(alphabet == CODEC_RADIX85 ? 3u : alphabet < 0 ? 0u : uint32_t(alphabet));
        m.set_wide_alphabet(alphabet == CODEC_RADIX85);
        m.set_address("files@remote.example");
        m.set_subject_tag("TAG");
        entry.id = 0x1A2B;
        entry.node = &node;

        account.set_from_user("tav");
        account.set_domain("example.org");

        // A sent-file record: 47 fixed bytes and the name.
        file.header.set_type_length(QREC_SENT_FILE, SentFileBody::FIXED + strlen(name) + 1);
        file.body.assign(SentFileBody::FIXED, 0);
        // The name goes in with its terminating zero, as the length above counts it: report.zip
        // gives 47 + 10 + 1 = 58 bytes.
        file.body.insert(file.body.end(), name, name + strlen(name) + 1);
        for (int i = 0; i < 16; i++)
            file.body[SentFileBody::md5_at + i] = uint8_t(i);
        file.set_u32(SentFileBody::size_at, size);
        file.set_u32(SentFileBody::file_id_at, 0x11223344);
        file.set_u32(SentFileBody::crc_at, 0xAABBCCDD);
        file.set_u16(SentFileBody::dos_date_at, 0x5994);
        file.set_u16(SentFileBody::dos_time_at, 0x6868);
        file.set_u32(SentFileBody::time_at, 1797600000);
        file.set_u16(SentFileBody::parts_at, 1);
        queue_record_parse(&file);
        // Differs from the record's CRC on purpose, so a header that takes the wrong one of the
        // two shows.
        file.part_crc = 0x55667788;
        file.current_part = 0;
        file.current_part_length = size;

        sender.entry = &entry;
        sender.account = &account;
        sender.alphabet = alphabet;
        // Comes last, as it draws from the counters installed above.
        mailfile_draw_numbers(&sender);
    }
    // Takes the clock and counters away for every fixture still alive, so write all texts before
    // the first one goes. The body runs before akas is destroyed, so the address tables are
    // emptied first.
    ~MailFileFixture() {
        mailfile_set_counters(nullptr);
        clock_set_source(nullptr);
        address_set_tables({}, {}, {});
    }
    NodeMailSettings settings() { return *node.send.mail_send(); }
    void set_flags(uint32_t flags) { file.set_file_flags(flags); }

    // The header of one part as written, or "" when nothing was.
    std::string header(std::string& id, int part = 1, int parts = 1, int* lines = nullptr) {
        char path[] = "/tmp/corvane-mailfile-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return "";
        close(fd);
        BufferedFile* f = file_open(path, "wcbCs");
        int n = mailfile_write_headers(&sender, id, &file, part, parts, f);
        if (lines) *lines = n;
        // Closing brings buffered text to the file before it is read back.
        file_close(f);
        std::string text = read_file(path);
        unlink(path);
        // An empty result means that the writer reported no lines, or that no temporary file could
        // be made; in the second case lines keeps its old value.
        return n ? text : "";
    }
    std::string trailer() {
        char path[] = "/tmp/corvane-mailfile-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return "";
        close(fd);
        BufferedFile* f = file_open(path, "wcbCs");
        mailfile_write_trailer(&sender, &file, f);
        file_close(f);
        std::string text = read_file(path);
        unlink(path);
        return text;
    }
    // The encoded text of the data as the encoder writes it.
    std::string encoded(const std::string& data) {
        char path[] = "/tmp/corvane-mailfile-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return "";
        close(fd);
        PartEncoder e;
        e.text = file_open(path, "wcbCs");
        e.alphabet = sender.alphabet;
        e.bytes_left = uint32_t(data.size());
        // Feeds the encoder in pieces, with its state kept in e between calls: 10000 bytes go as
        // 9180 and 820. Empty data makes no call and gives an empty text.
        for (size_t at = 0; at < data.size(); at += 9180) {
            size_t n = std::min<size_t>(9180, data.size() - at);
            encode_part_lines(reinterpret_cast<const uint8_t*>(data.data()) + at, n, &e);
        }
        file_close(e.text);
        std::string text = read_file(path);
        unlink(path);
        return text;
    }
    static std::string read_file(const char* path) {
        std::string s;
        FILE* f = fopen(path, "rb");
        if (!f) return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }
};
