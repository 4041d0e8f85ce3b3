// The mail accounts of general.tav: their list and forms, the renumbering of every account mask, the
// account chooser and mask texts, the rule-list and match-rule editors, and the transfer options.
#pragma once

#include "core/config/config.h"
#include "core/config/rules.h"
#include "core/console/console.h"

#include <cstddef>
#include <cstdint>
#include <string>

int edit_email_accounts();
int edit_transfer_options();

int edit_account(ConsoleWindow* window, int row, MailAccount* account);
std::string account_list_line(const MailAccount* account);
bool account_less(const MailAccount& a, const MailAccount& b);
int account_compare(const MailAccount* a, const MailAccount* b);
// 1 allows the deletion of the account at index (messages 121 and 122 when a holder has only it).
int account_confirm_delete(int index, const MailAccount* account);

// map[i]: the old index of the account now at i, or 32 for none. Every holder's new bit i is its old
// bit map[i]: the e-mail records of the nodes (nodes.tav written at once), the four masks of the main
// record and the gateway entries (gateway.tav written, after it joined the snapshot).
void account_masks_remap(const uint8_t map[32]);
// The bit of the account at index removed from every holder, the higher bits moved down.
void account_masks_remove(unsigned index);
// A new account at index: the bits from there move up.
void account_masks_insert(unsigned index);

enum : int {
    CHOOSE_SINGLE = 1,
    CHOOSE_NO_DIALOG = 2,
    CHOOSE_ALWAYS_LIST = 4,
    CHOOSE_GATEWAY = 8,
    CHOOSE_WITH_USER = 16,
    CHOOSE_QUIET = 32,
};
uint32_t choose_accounts(int polled_only, int sending_only, uint32_t mask, int flags);
std::string account_mask_text(size_t size, uint32_t mask);
// The account of the lowest set bit; null for 0 or a bit past the accounts.
MailAccount* first_account_of_mask(uint32_t mask);

// The record-list callbacks of a list of match rules (accounts, nodes, gateway entries).
std::string match_rule_line(const MatchRule* rule);
int edit_match_rule(ConsoleWindow* window, int row, MatchRule* rule);
int match_rule_confirm_delete(int index, const MatchRule* rule);
// The rules of a list with the delete rule applied: a deleted last rule hands its chaining 2 on.
void match_rules_after_delete(std::vector<MatchRule>* rules, int index);
// The rule list of one head (screen 77).
int edit_rule_list(ConsoleWindow* window, int row, RuleList* list);
std::string rule_list_line(const RuleList* list);
// The list of rule lists under the title; the list of one list's match rules, at most max.
void edit_rule_lists_window(std::vector<RuleList>* lists, const char* title);
void edit_match_rules_window(std::vector<MatchRule>* rules, int max);
