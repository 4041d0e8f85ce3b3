// Shared between the list server's files: its message numbers and small helpers.
#pragma once

#include "mail/listserv/listserv.h"

#include <string>

enum : uint32_t {
    MSG_LS_DISPLAY_NAME = 330,
    MSG_LS_EMPTY_SENDER = 331,
    MSG_LS_LIST_MAIL = 332,
    MSG_LS_REQUEST_FROM = 333,
    MSG_LS_REPLY_SUBJECT = 334,
    MSG_LS_CONFIRMED_LOG = 335,
    MSG_LS_CONFIRMED = 336,
    MSG_LS_WRONG_CODE_LOG = 337,
    MSG_LS_WRONG_CODE = 338,
    MSG_LS_CONFIRM_NOT_MEMBER = 339,
    MSG_LS_CONFIRM_NO_LIST = 340,
    MSG_LS_CONFIRM_USAGE = 341,
    MSG_LS_MEMBER_ALREADY = 342,
    MSG_LS_WELCOME = 343,
    MSG_LS_SUBSCRIBED = 344,
    MSG_LS_JOINED_SUBJECT = 345,
    MSG_LS_JOINED_TEXT = 346,
    MSG_LS_CLOSED = 347,
    MSG_LS_SUBSCRIBE_NO_LIST = 348,
    MSG_LS_LISTS = 349,
    MSG_LS_LISTS_LOG = 350,
    MSG_LS_NO_HELP = 351,
    MSG_LS_HELP_LOG = 352,
    MSG_LS_LEFT_LOG = 353,
    MSG_LS_LEFT = 354,
    MSG_LS_LEFT_SUBJECT = 355,
    MSG_LS_LEFT_TEXT = 356,
    MSG_LS_NOT_MEMBER = 357,
    MSG_LS_LEAVE_NO_LIST = 358,
    MSG_LS_RECONFIRM_SUBJECT = 359,
    MSG_LS_RECONFIRM_TEXT = 360,
    MSG_LS_WILL_STOP = 361,
    MSG_LS_WILL_BE_REMOVED = 362,
    MSG_LS_NOTICE_TEXT = 363,
    MSG_LS_OWNER_UNCONFIRMED = 364,
    MSG_LS_REJECT_SUBJECT = 365,
    MSG_LS_REJECT_NON_MEMBER = 366,
    MSG_LS_REJECT_MAY_NOT = 367,
    MSG_LS_REJECT_CLOSED = 368,
    MSG_LS_MODERATE_SUBJECT = 369,
    MSG_LS_MODERATE_TEXT = 370,
    MSG_LS_PASSWORD = 548,
    MSG_LS_USERS = 549,
    MSG_LS_USER_NAME = 550,
    MSG_LS_USER_TIMES = 551,
    MSG_LS_NEVER = 552,
    MSG_LS_NOT_PERMITTED = 553,
    MSG_LS_USERS_LOG = 554,
    MSG_LS_USERS_REFUSED_LOG = 555,
    MSG_LS_REMOVE_REFUSED_LOG = 556,
    MSG_LS_REMOVED = 557,
    MSG_LS_REMOVED_OWNER = 558,
    MSG_LS_REMOVE_NOT_MEMBER = 559,
    MSG_LS_ADD_MEMBER_ALREADY = 560,
    MSG_LS_REMOVED_SUBJECT = 561,
    MSG_LS_REMOVED_TEXT = 562,
    MSG_LS_ADDED_SUBJECT = 563,
    MSG_LS_ADDED_TEXT = 564,
    MSG_LS_ADD_REFUSED_LOG = 565,
    MSG_LS_DIGEST_HEAD = 615,
    MSG_LS_DIGEST_SUBJECT = 616,
    MSG_LS_DIGEST_CONTENTS = 617,
    MSG_LS_NO_DIGEST = 619,
    MSG_LS_NOT_DIGEST = 620,
    MSG_LS_DIGEST_ALREADY = 621,
    MSG_LS_DIGEST_NOT_MEMBER = 622,
    MSG_LS_UNDIGESTED = 623,
    MSG_LS_OWN_REPLY = 624,
    MSG_LS_DIGEST_ON = 634, // 618 is the spool sender's
    MSG_LS_JOIN_TEXT = 666,
    MSG_LS_AUTOMATIC = 667,
    MSG_LS_POST_LOOP = 668,
    MSG_LS_NO_REPLY_ADDRESS = 669,
    MSG_LS_PENDING_LOG = 670,
    MSG_LS_NO_REPLY_FILE = 671,
};

// main message n formatted.
std::string format_message(uint32_t n, ...);
// The file a list's members live in: "gateway.tav" for a gateway list, else "mailuser.tav".
std::string listserv_member_file_path(const MailingList* list);
// A fresh confirmation code: 31 random bits, never 0.
uint32_t listserv_new_code();
// Whether a header line marks its mail as sent by a machine: Auto-Submitted other than "no", or
// Precedence bulk, list or junk.
bool listserv_automatic_header(const std::string& line);
// A mailer-daemon or postmaster bounce address, or none at all.
bool listserv_daemon_address(const std::string& address);
// Case-insensitive start of a text.
bool starts_with_nocase(const std::string& text, const char* prefix);
