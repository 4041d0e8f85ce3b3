// What the controller and the daily jobs call of the servers, the delivery service and the POP3
// maildrop, which later work builds. Until then each stand-in has its final signature; the
// server threads keep the state and pause protocol (state 0 when started, pause byte 2 on a pause, the
// settings read again on resume, state 2 when they end at 1), and every stand-in notes its call.
#pragma once

#include "core/config/gateway.h"
#include "core/config/mailusers.h"
#include "mail/listserv/spool_text.h"
#include "mail/smtpd/smtpd.h"

#include <cstdint>
#include <string>
#include <vector>

struct MailUserRecord;

void finger_server_thread(void* unused);
void pop3_server_listener(void* unused);
void mail_delivery_thread(void* unused);
// A listener that serves nobody in the SMTP listener's place, for the controller's tests.
void smtp_listener_standin(void* unused);
void pop3_log_trim(void* unused);

// The POP3 maildrop: removes the entries marked deleted and rewrites the index (stand-in: changes nothing).
int maildrop_commit(int count, MailboxIndexEntry* entries, MailUserRecord* user, char* reply);

// The local lists' queue callback: hands a finished pair to the delivery service.
void queue_spool_callback(uint32_t id, MailingList* list, void* extra);

// The calls the stand-ins noted since the last take, oldest first (for the tests).
std::vector<std::string> mail_standin_calls_take();
