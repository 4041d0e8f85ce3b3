// What the controller's tests run in place of the servers and the delivery service. The server
// threads keep the state and pause protocol (state 0 when started, pause byte 2 on a pause, the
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

// Listeners that serve nobody in the places of the SMTP, POP3 and finger servers, and a delivery
// service that delivers nothing in the real one's, for the controller's tests.
void smtp_listener_standin(void* unused);
void pop3_listener_standin(void* unused);
void finger_listener_standin(void* unused);
void delivery_service_standin(void* unused);

// The local lists' queue callback: hands a finished pair to the delivery service.
void queue_spool_callback(uint32_t id, MailingList* list, void* extra);

// The calls the stand-ins noted since the last take, oldest first (for the tests).
std::vector<std::string> mail_standin_calls_take();
