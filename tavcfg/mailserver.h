// The mail server editor (mail.tav: the POP3 and SMTP servers, the delivery service, the mailbox store)
// and the mail user editor (mailuser.tav). The servers menu calls edit_mail_server (tavcfg/servers.h).
#pragma once

#include "core/config/mailusers.h"

#include <string>
#include <vector>

// One user as the editor keeps it: copied whole, the list with its members.
struct MailUserEntry {
    MailUserText u;
    MailUserEntry() = default;
    explicit MailUserEntry(MailUserText&& text) : u(std::move(text)) {}
    MailUserEntry(const MailUserEntry& other) { *this = other; }
    MailUserEntry& operator=(const MailUserEntry& other);
};

// The forms of a mailing list, also of a gateway entry's: its members, its administrator, its options
// (mail_server 0 for a gateway list).
void edit_mailing_list_members(MailingList* list);
void edit_mailing_list_admin(MailingList* list);
void edit_mailing_list_options(MailingList* list, int listserver, int mail_server);

// The user list's order: "postmaster" first, then the names without regard to case.
bool compare_mail_users(const MailUserEntry& a, const MailUserEntry& b);
// A typed retry schedule: 0 taken into minutes, else the message that refuses it (296 a value under 10
// minutes, 297 a sum under 7000).
int parse_retry_schedule(const char* text, std::vector<uint16_t>* minutes);
// The schedule as shown: "%i " per value while the text stays within 1023 characters.
std::string format_retry_schedule(const std::vector<uint16_t>& minutes);
