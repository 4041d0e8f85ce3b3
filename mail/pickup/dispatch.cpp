// The dispatch of one fetched message: classify it, decide whether it may be taken (the sender node
// and its poll mark, else the account's policy, its rules, file requests by mail and the gateway, in
// that order), apply the size limit, fetch the rest of a POP3 message, then hand it to the incoming
// spool of the external mail program, return it to its sender, or decode it.
#include "mail/pickup/dispatch.h"

#include "core/config/nodes.h"
#include "core/console/console.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/to_ftn.h"
#include "mail/pickup/classify.h"
#include "mail/pickup/decode.h"
#include "mail/pickup/store.h"
#include "mail/pop3/pop3c.h"
#include "mail/transport/spool.h"
#include "mailer/queue/manifests.h"
#include "run/runstate.h"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        c = char(tolower((unsigned char)c));
    return s;
}

// The bit comes from the account's position in g_config.accounts, found by pointer subtraction, so
// the pointer has to refer to an element of that table. The second account gives 1u << 1 = 2.
// Positions from 32 on have no bit in a 32-bit mask and give 0, so mask tests against them fail.
uint32_t account_bit(const MailAccount* account) {
    ptrdiff_t i = account - g_config.accounts.data();
    return i >= 0 && size_t(i) < g_config.accounts.size() && i < 32 ? 1u << i : 0;
}

int account_index(const MailAccount* account) {
    ptrdiff_t i = account - g_config.accounts.data();
    return i >= 0 && size_t(i) < g_config.accounts.size() ? int(i) : -1;
}

// The first match wins, so a message with several kind bits gets one label. The trailing space
// joins the label to the text after it, and an unstyled message adds nothing.
const char* style_label(const IncomingClassification& c) {
    if (c.decision & DECIDE_TAVFIX) return "TavFix ";
    if (c.kind & CLASS_TRANSX) return "TransX ";
    if (c.kind & CLASS_SEAT) return "SEAT ";
    if (c.kind & CLASS_FIDS) return "FIDS ";
    if (c.kind & CLASS_FIDO2INT) return "Fido2Int ";
    if (c.kind & CLASS_ALLFIX) return "Allfix ";
    if (c.kind & CLASS_FREQ) return "FREQ ";
    if (c.kind & CLASS_OWN) return "Corvane ";
    return "";
}

// Only the first address is used. The text is copied into the returned string, since the buffer
// ends with the function.
std::string node_address_text(const NodeRecord* node) {
    if (node->addresses.empty()) return "";
    char text[64];
    return format_address(text, &node->addresses[0]);
}

int (*decode_function)(BufferedFile*, IncomingClassification*) = decode_incoming_email;

// TAKE_LEAVE and TAKE_DELETE end the dispatch at once with 0 and 1. TAKE_YES and TAKE_NO go on to
// the size limit, and only TAKE_YES leads to a fetch and a decode.
enum Take { TAKE_NO, TAKE_YES, TAKE_LEAVE, TAKE_DELETE };

// Step 4: whether the message may be taken, each answer logged.
Take decide(IncomingClassification& c, const MailAccount* account, uint32_t number) {
    const char* reply = c.reply_address.c_str();
    // A sender node settles the question: both ways out return here, so a known node's mail never
    // reaches the account's policy, the rules or the gateway.
    if (c.sender) {
        const NodeRecord* node = c.sender;
        std::string address = node_address_text(node);
        if (node->poll_mark()) {
            log_write(LOG_STEP, main_message(268), style_label(c), node->name.c_str(), address.c_str());
            return TAKE_YES;
        }
        log_write(LOG_STEP, main_message(269), number, node->name.c_str(), address.c_str(),
                  main_message(node->never_polled() ? 270 : 271));
        return TAKE_NO;
    }
    uint32_t policy = account->policy();
    uint32_t bit = account_bit(account);
    bool decode_transx = g_config.transx_mail() != 0;
    // Forwarding needs the general switch and this account's bit in the account mask.
    bool forward_transx = g_config.transx_forward() != 0 && (g_config.transx_forward_accounts() & bit);
    bool freq_by_mail = g_config.freq_by_mail() != 0;
    // With decoding off, a TransX message is either forwarded or refused inside this block. With
    // decoding on but policy bit 0x40 missing, the block is skipped, so the same message can still
    // be taken below, for example as SEAT mail under policy 0x20.
    if ((c.kind & CLASS_TRANSX) && (!decode_transx || (policy & 0x40))) {
        if (forward_transx) {
            log_write(LOG_STEP, main_message(272), number);
            return TAKE_YES;
        }
        if (decode_transx && (policy & 0x40)) {
            log_write(LOG_STEP, main_message(273), number, reply);
            return TAKE_YES;
        }
        log_write(LOG_STEP, main_message(284), number, reply);
        return TAKE_NO;
    }
    struct Style {
        uint8_t kind;
        uint32_t policy_bit;
        int message;
    };
    // The table order is the precedence: with policy 0x0C, a message that is both CLASS_OWN and
    // CLASS_FIDS is logged with message 275.
    static const Style styles[] = {{CLASS_FIDO2INT, 0x02, 274}, {CLASS_OWN, 0x04, 275}, {CLASS_FIDS, 0x08, 276}};
    for (const Style& s : styles)
        if ((c.kind & s.kind) && (policy & s.policy_bit)) {
            log_write(LOG_STEP, main_message(uint32_t(s.message)), number, reply);
            return TAKE_YES;
        }
    if ((c.kind & CLASS_FREQ) && freq_by_mail && (g_config.freq_sender_accounts() & bit)) {
        log_write(LOG_STEP, main_message(277), number, reply);
        return TAKE_YES;
    }
    if ((c.kind & CLASS_ALLFIX) && (policy & 0x10)) {
        log_write(LOG_STEP, main_message(278), number, reply);
        return TAKE_YES;
    }
    if ((c.kind & CLASS_SEAT) && (policy & 0x20)) {
        log_write(LOG_STEP, main_message(279), number, reply);
        return TAKE_YES;
    }
    // The rule outcomes come after the style checks, so a style the policy allows beats a rule. A
    // return counts as TAKE_YES because the whole message has to be fetched first;
    // process_incoming_email tests the bit again afterwards. rule_index counts from 0, the log
    // from 1.
    if (c.decision & DECIDE_RETURN) {
        log_write(LOG_STEP, main_message(280), number, reply, int(c.rule_index + 1));
        return TAKE_YES;
    }
    if (c.decision & DECIDE_LEAVE) {
        log_write(LOG_STEP, main_message(281), number, int(c.rule_index + 1));
        return TAKE_LEAVE;
    }
    if (c.decision & DECIDE_DELETE) {
        log_write(LOG_STEP, main_message(282), number, int(c.rule_index + 1));
        return TAKE_DELETE;
    }
    if (freq_by_mail && (c.decision & DECIDE_ADDRESSED) && (g_config.freq_plain_mail_accounts() & bit)) {
        // The kind is changed in the caller's record, so the decoder receives this plain message
        // marked as a file request.
        c.kind |= CLASS_FREQ;
        log_write(LOG_STEP, main_message(277), number, reply);
        return TAKE_YES;
    }
    if (action_word.load() & ACTION_MAIL_POLL) {
        int entry = find_gateway_for_internet_recipients(0, &c.recipient, c.recipient.empty() ? nullptr : c.recipient.c_str(),
                                                         account_index(account), &c.headers);
        if (entry > 0) {
            log_write(LOG_STEP, main_message(283), reply);
            // A message may arrive here still marked as a file request that the checks above did
            // not accept; the gateway takes it as ordinary mail.
            c.kind &= uint8_t(~CLASS_FREQ);
            c.decision |= DECIDE_GATEWAY;
            c.gateway_entry = uint32_t(entry);
            // Only the mode bits are replaced. Masking both sides keeps the other result bits as
            // they were.
            c.result = uint8_t((c.result & ~RESULT_MODE) | (gateway_entry_attachment_mode(entry) & RESULT_MODE));
            return TAKE_YES;
        }
    }
    log_write(LOG_STEP, main_message(284), number, reply);
    return TAKE_NO;
}

} // namespace

void dispatch_set_decoder(int (*decode)(BufferedFile* file, IncomingClassification* c)) {
    decode_function = decode ? decode : decode_incoming_email;
}

// Returns 1 when the message is consumed, 0 when it stays, and -1 to stop the pass. Bit 0 of whole
// says that the file holds the complete message and not just its head.
int process_incoming_email(PickupContext* context, BufferedFile* file, uint32_t number, int whole) {
    if (!context || !context->account || !file) return 0;
    if (context->window) {
        KeyEvent key;
        if (window_get_key(static_cast<ConsoleWindow*>(context->window), &key, nullptr, GETKEY_NO_FLUSH) == 1) {
            if (key_code(key) == KEY_ALT_T) {
                log_write(LOG_ERROR, "%s", main_message(266));
                return -1;
            }
            if (key_code(key) == KEY_ALT_S) {
                log_write(LOG_ERROR, "%s", main_message(267));
                return 0;
            }
        }
    }
    const MailAccount* account = context->account;
    IncomingClassification c;
    c.context = context;
    int type = int(account->transport_type());
    // context->current is untyped and its meaning follows the transport type: a recipient string
    // for types 1 and 4, a POP3 session for type 0. The type must be tested before each cast.
    if (type == 1 || type == 4) {
        if (context->current) c.recipient = static_cast<const char*>(context->current);
    } else if (!account->has_line1()) {
        c.decision |= DECIDE_ADDRESSED; // every message of the account is addressed to it
    }
    std::string user = account->from_user();
    std::string own = user.empty() ? "" : lower(user + "@" + account->domain());
    file_seek(file, 0, 0);
    classify_incoming_email(file, &c, own.empty() ? nullptr : own.c_str());
    // Mail not addressed to the account loses its sender node, its TavFix mark and the kinds other
    // than CLASS_FTN_HEADER. This must come before decide, which would otherwise take it by poll
    // mark or style.
    if (!(c.decision & DECIDE_ADDRESSED)) {
        c.decision &= uint8_t(~DECIDE_TAVFIX);
        c.kind &= CLASS_FTN_HEADER;
        c.sender = nullptr;
    }
    Take take = decide(c, account, number);
    if (take == TAKE_LEAVE) return 0;
    if (take == TAKE_DELETE) return 1;

    // The size limit, by LIST's size when only the head is here: a message over it is never fetched.
    uint32_t limit = g_config.mail_size_limit_kb();
    if (limit) {
        uint64_t size = uint64_t(file_size(file));
        if (!(whole & 1) && type == 0 && context->current)
            size = static_cast<Pop3ClientSession*>(context->current)->message_size;
        // The division drops the remainder: with a limit of 4, a size of 5119 gives 4 and passes,
        // while 5120 gives 5 and is refused.
        if (size / 1024 > limit) {
            log_write(LOG_DETAIL, main_message(285), number, (unsigned long)(size / 1024), (unsigned long)limit);
            return 0;
        }
    }
    int result = 0;
    if (take == TAKE_YES) {
        bool have = true;
        if (!(whole & 1)) {
            Pop3ClientSession* session = type == 0 ? static_cast<Pop3ClientSession*>(context->current) : nullptr;
            int rc = POP3C_REFUSED;
            if (session) {
                // The head is discarded first because RETR sends the message from its beginning,
                // header included. Without a session rc stays POP3C_REFUSED and the message is
                // kept.
                file_flush(file);
                file_seek(file, 0, 0);
                file_truncate(file, 0);
                rc = pop3c_retr(session, int(number), file);
                file_flush(file);
            }
            if (rc != POP3C_OK) {
                log_write(LOG_ERROR, main_message(286), int(number));
                return rc == POP3C_LOST ? -1 : 0;
            }
        }
        file_seek(file, 0, 0);
        // With local decoding off, TransX mail never reaches the decoder. If forwarding is off for
        // the account or the spool fails, the keep bit holds the message back, even when a node's
        // poll mark had it taken.
        if ((c.kind & CLASS_TRANSX) && !g_config.transx_mail()) {
            bool forward = g_config.transx_forward() && (g_config.transx_forward_accounts() & account_bit(account));
            if (!forward || mail_spool_add(file, c.reply_address.c_str(), account) != 0) c.result |= RESULT_KEEP;
        } else if (c.decision & DECIDE_RETURN) {
            return_email_to_sender(&c, file, account);
        } else {
            // Answer 1 clears the keep bit and 2 sets it; 3 rewinds the file the decoder has read
            // and returns the message to its sender. Other answers leave the bit as it stands.
            switch (decode_function(file, &c)) {
            case 1: c.result &= uint8_t(~RESULT_KEEP); break;
            case 2: c.result |= RESULT_KEEP; break;
            case 3: file_seek(file, 0, 0); return_email_to_sender(&c, file, account); break;
            default: break;
            }
        }
        result = (c.result & RESULT_KEEP) || !have ? 0 : 1;
    }
    manifest_merge_current();
    return result;
}
