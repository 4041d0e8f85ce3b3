// The decoder of one accepted incoming mail: the MIME body parser, the readers of the file-transport
// styles ("Ftn-", "ALLFIX_", "Trans-", uuencoded, XX, "Tav encoding:" and "section" blocks) and the
// commands of a file request by mail. Every byte of the mail is a stranger's: names go through the
// safe-name rule, nesting and line lengths are bounded, and what could change a node's settings or
// put a file into the secure inbound waits until the mail proved its sender.
#pragma once

#include "core/config/nodes.h"
#include "core/crypto/cipher.h"
#include "core/file/file.h"
#include "core/log/history.h"
#include "mail/mime/codecs.h"
#include "mailer/queue/manifests.h"

#include <cstdint>
#include <string>
#include <vector>

struct PickupContext;

// Run flags.
enum : uint8_t {
    RUN_NO_NETMAIL = 0x01,     // the text is not written as netmail
    RUN_ONLY_EMPTY = 0x02,     // only empty lines went into the text so far
    RUN_CHECK_MANIFEST = 0x04, // received files are checked against the manifest
    RUN_FREQ_COMMANDS = 0x08,  // body lines are file-request commands
    RUN_TAVFIX = 0x10,         // body lines are remote-control commands
    RUN_SEGMENT = 0x20,        // the current file is a segment of a multi-part transfer
    RUN_NO_HEADERS = 0x40,     // part headers are not copied into the text
    RUN_MIME_VERSION = 0x80,   // a "MIME-Version:" header was seen
};
// Sender flags.
enum : uint8_t {
    SENDER_FILTER_NOTICES = 0x01,
    SENDER_FREQ_GIVEN = 0x02,    // a "freq" command was given
    SENDER_COMMAND_SEEN = 0x04,  // a command line of a file request was seen
    SENDER_FTN_HEADER = 0x08,    // the mail starts with an FTN header
    SENDER_CIPHER = 0x20,        // a cipher is set up
    SENDER_TEMPORARY = 0x40,     // the sender node is a temporary copy to be freed
    SENDER_CONFIGURED = 0x80,    // the sender is a configured node
};
// Gateway flags.
enum : uint8_t {
    GATE_MODE = 0x03,             // the gateway entry's attachment mode
    GATE_GATEWAY = 0x04,          // the mail goes to the gateway: transport lines are text
    GATE_NOT_CREATED = 0x08,      // a file could not be created: the mail is kept
    GATE_PARTIAL_EMBEDDED = 0x10, // message/partial is read as an embedded message
    GATE_SKIP_FROM = 0x20,        // the first line is a mailbox "From " line
};

// Nesting of multiparts, message parts and re-read base64 text parts that is followed; deeper parts
// are read over.
enum : int { MIME_DEPTH_MAX = 16 };
// A multipart boundary is at most this long (RFC 2046); a longer or empty one makes the part text.
enum : size_t { MIME_BOUNDARY_MAX = 70 };

// Kinds of a part by its Content-Type.
enum : uint8_t { PART_TEXT = 0, PART_MESSAGE = 1, PART_MULTIPART = 2, PART_FILE = 3, PART_PARTIAL = 4 };

// A node setting that a transport line asks to change. Made only when the mail proved its sender.
struct PendingNodeChange {
    enum Kind : uint8_t { AUTH, CRYPT, FREQ, ENCODING_UU, OTHER_ENCODINGS } kind;
    bool on;
};

// Where the decoder hands segments and cancels: the partial-transfer store, unless a test puts its
// own in place (null restores the store). A null member: a segment keeps its mail for a later
// pickup, a cancel does nothing.
struct DecodeHooks {
    // Takes the segment file the transfer names (its part, parts and ids set); 1 taken.
    int (*store_segment)(struct MailDecodeState* state, TransferContext* transfer);
    // Removes the transfer of that id when its control file names the node; 1 removed.
    int (*cancel)(const char* id, const NodeRecord* node);
};
void decode_set_hooks(const DecodeHooks* hooks);

struct MailDecodeState {
    std::vector<std::string> boundaries; // "--" and the boundary of each enclosing multipart, outermost first
    std::string inbound;                 // the normal inbound, with its separator
    std::string secure_inbound;          // where proven files of a protected sender go; empty: none
    uint8_t default_kind = PART_TEXT;
    uint8_t run_flags = 0;
    uint8_t sender_flags = 0;
    uint8_t gateway_flags = 0;
    ManifestRecord manifest;
    TransferContext transfer;
    uint16_t file_date = 0, file_time = 0; // DOS date and time from the transport; 0 none
    int file_count = 0;
    NodeRecord* sender = nullptr;
    StreamCipher cipher{};
    PickupContext* pickup = nullptr;
    HistoryRecord* history = nullptr;
    std::string table; // an XX translation table read before a block
    std::vector<std::string> stored_paths;
    // For the gateway: the Content-Type of the first text part, which its header names in place of
    // the mail's own (the body it reads is that text, decoded).
    std::string gateway_type;
    bool gateway_type_seen = false;
    int64_t window_start = 0, window_length = 0; // window_length 0: no window

    // The line reader's state.
    bool line_cut = false;       // the last line came back in pieces: the next read continues it
    bool line_continued = false; // the line just read continues a longer one
    int at_boundary = -1;        // the line in the buffer is the boundary line of that enclosing level
    bool closing = false;        // and it is the closing one ("--" after the boundary)
    int depth = 0;
    bool text_mid_line = false; // the text file's last line is not ended yet
    bool text_lf = false;       // text lines end with LF: the text is the body of a mail of its own
    std::string section_name;   // the file a "section" line named
    void* tavfix_reply = nullptr; // the remote-control answer being written

    // Proof of the sender: a part decrypted with its key whose CRC-32 verified, or a keyed MD5 that
    // verified. Until then nothing a header line says about the node is made.
    bool proven = false;
    std::string auth_digest; // "Ftn-Auth:" as given, 32 hexadecimal digits
    std::vector<PendingNodeChange> pending;
    int ftn_counted = 0; // counting "Ftn-" keys of the current block
    // An answer copy of a configured sender for the settings of a file request; null: none yet.
    NodeRecord* answer_node = nullptr;
    std::string reply_to; // "reply-to" of a file request from a configured node
    int freq_result = 0;
    std::string home;        // home directory, with its separator ("freqhelp.txt")
    std::string reply_address; // the sender's reply address
    // No automatic answer (help texts) goes back: an empty or mailer-daemon sender, or a mail that
    // says it was sent automatically or in bulk.
    bool no_auto_answer = false;

    // What the transport lines gave for the next file.
    std::string ftn_file_name;
    std::string given_name;     // the safe name the current file was asked for (the store keeps it)
    uint32_t whole_crc = 0;     // CRC-32 register of the whole file ("Ftn-Crc32", "Trans-File-Crc")
    bool whole_crc_given = false;
    std::string segment_id;
    bool segment_crc_given = false;
    uint32_t file_crc = 0;
    BufferedFile* pending_file = nullptr; // a "Trans-" part decoded, handed on after the last line
    PartChecks pending_checks;
};

// Decodes one accepted mail with its classification: 0, or the gateway's rule result 1, 2 or 3. A
// file that could not be created sets the classification's keep bit.
struct IncomingClassification;
int decode_incoming_email(BufferedFile* file, IncomingClassification* classification);

// Frees the cipher and the answer copy.
void decode_state_release(MailDecodeState* state);

// Reads one line of at most PART_LINE_MAX characters (fewer where the window ends) into buffer, which
// holds PART_LINE_MAX + 1 bytes; a longer line comes back in pieces, each after the first marked
// line_continued. 0 at the end of the file or the window.
int read_part_line(BufferedFile* file, char* buffer, MailDecodeState* state);

// Decodes from the file's position to the end of the current part (a boundary line of an enclosing
// multipart, left in line with at_boundary set, or the end), writing the text of text parts to text.
// line holds PART_LINE_MAX + 1 bytes.
void parse_mime_body(BufferedFile* file, BufferedFile* text, char* line, MailDecodeState* state);

// One "Ftn-" line (the text after "Ftn-"): 1 when its key counts for a manifest record, else 0.
int parse_ftn_transport_header(MailDecodeState* state, const char* line);
// Reads from the "ALLFIX_MSG_ID:" line in line to the end of the message.
void decode_allfix_message(BufferedFile* file, BufferedFile* text, MailDecodeState* state, char* line);
// Reads a "Trans-" message whole.
void decode_trans_encoding(BufferedFile* file, char* line, MailDecodeState* state, BufferedFile* text);
// Section decoder modes.
enum : int { SECTION_UU = -1, SECTION_XX = 2, SECTION_OWN = 4, SECTION_SPLIT = -127 };
// Decodes the block whose first line is in line. 1 when a file was stored or handed on, else 0.
int decode_section_encoding(MailDecodeState* state, BufferedFile* file, int mode, char* line, BufferedFile* text);

// One body line of a file-request mail: -1 stop reading the body, 1 a help text was queued, 2 a
// setting of the answer changed, else the file-request processor's result or previous.
int handle_email_file_request(const char* line, MailDecodeState* state, int previous);

// The node settings the mail asked to change: made and marked for writing back when the mail proved
// its sender, else each logged as not made.
void decode_apply_node_changes(MailDecodeState* state);

// Writes text into the message's text file as FTN text: the line ends with CR, no NUL, and a line
// that begins with 0x01 begins with "@" instead (no forged kludge). With the state's text_lf the
// line ends with LF (the text is the body of a mail that the gateway reads as such).
void decode_text_line(MailDecodeState* state, BufferedFile* text, const char* line, bool end_line = true);
