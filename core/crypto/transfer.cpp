// Transfer identifiers and check values.
#include "core/crypto/transfer.h"

#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/os/os.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex counter_lock;
uint32_t counter = 0; // calendar seconds; guarded by counter_lock

// The strlen and %s uses below need a real string, so null is turned into an empty one first.
const char* text_or_empty(const char* s) {
    return s ? s : "";
}

} // namespace

CF_TABLE_DEFINE(transfer_id_table, TRANSFER_ID_FIELDS, TRANSFER_ID_RECORD_MIN)

uint32_t transfer_id_counter(const uint8_t* transfer) {
    return cfg_get32(transfer + TransferIdBlock::counter_at);
}

uint32_t transfer_id_crc(const uint8_t* transfer) {
    return cfg_get32(transfer + TransferIdBlock::crc_at);
}

void transfer_id_reset() {
    std::lock_guard<std::mutex> g(counter_lock);
    counter = 0;
}

// A stored CRC of 0 marks a record without an identifier, so the caller must zero that field
// before the first call. The domain is not kept in the record; later calls must pass the same one
// to get the same text.
char* transfer_unique_id(uint8_t* transfer, const char* domain) {
    bool first = transfer_id_crc(transfer) == 0;
    if (first) {
        std::lock_guard<std::mutex> g(counter_lock);
        uint32_t now = uint32_t(clock_now());
        // With the clock at 922629789 and a fresh counter, the first transfer gets 922629790 and a
        // second one in the same second 922629791.
        if (counter < now) counter = now;
        ++counter;
        TransferIdBlock{transfer}.set_counter(counter);
    }
    // Read from the record and not from the shared counter, so another thread taking the next
    // value cannot change this text.
    uint32_t value = transfer_id_counter(transfer);
    time_t t = time_t(value);
    struct tm tm {};
    localtime_r(&t, &tm);
    char date[32];
    strftime(date, sizeof date, "%Y%m%d%H%M%S-", &tm);
    const char* d = text_or_empty(domain);
    // The date with its dash, 8 hexadecimal digits (enough for 32 bits), the @, the domain and the
    // NUL.
    size_t size = strlen(date) + 8 + 1 + strlen(d) + 1;
    char* text = static_cast<char*>(malloc(size));
    if (!text) return nullptr;
    snprintf(text, size, "%s%08lX@%s", date, static_cast<unsigned long>(value), d);
    // Stored last: if malloc failed above, the CRC is still 0 and the next call takes a new
    // counter value.
    if (first) TransferIdBlock{transfer}.set_crc(crc32_update(text, strlen(text), CRC32_START));
    return text;
}

size_t transfer_check_text(const TransferCheckInput& in, char* out) {
    // Field order and the leading word are this program's own; both ends use this function.
    int n = snprintf(out, TRANSFER_CHECK_TEXT_MAX + 1, "Trans-Envelope\n%s\n%s\n%s\n%s\n%s\n%lu\n%s\n%s",
                     text_or_empty(in.node_name), text_or_empty(in.own_name), text_or_empty(in.node_address),
                     text_or_empty(in.own_address), text_or_empty(in.file_name),
                     static_cast<unsigned long>(in.file_size), text_or_empty(in.file_date),
                     text_or_empty(in.transfer_id));
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    // snprintf returns the length the full text would have had, so a cut text is reported as 400,
    // matching what is in the buffer.
    return size_t(n) > TRANSFER_CHECK_TEXT_MAX ? TRANSFER_CHECK_TEXT_MAX : size_t(n);
}

uint32_t transfer_check_compute(const TransferCheckInput& in) {
    char text[TRANSFER_CHECK_TEXT_MAX + 1];
    size_t n = transfer_check_text(in, text);
    const char* password = text_or_empty(in.password);
    if (!*password) return crc32_update(text, n, CRC32_START);
    uint8_t digest[16];
    hmac_md5(text, n, password, strlen(password), digest);
    // The first digest byte becomes the highest: 12 34 56 78 gives 0x12345678, the same order as
    // the hex form.
    uint32_t value =
        uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3];
    // A plain memset before the return could be optimized away, leaving the 12 digest bytes that
    // are not sent on the stack.
    explicit_bzero(digest, sizeof digest);
    return value;
}
