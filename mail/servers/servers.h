// The local mail servers' controller: reads "mail.tav", starts, pauses and reconfigures, or stops the
// finger responder, the POP3 server and the SMTP server with its delivery service, reloads the user
// index when "mailuser.tav" has changed, and registers the servers' daily jobs.
#pragma once

#include "mail/users/users.h"

#include <cstdint>

// Mask bits of mail_servers_configure (server.tav's switches).
enum : uint32_t { MAIL_SERVER_POP3 = 1, MAIL_SERVER_SMTP = 2, MAIL_SERVER_FINGER = 4 };

// Thread routine: one configuration pass for the mask (a uintptr_t in the pointer), then it returns.
void mail_servers_configure(void* server_mask);
// Starts a configuration pass for the mask on a thread of its own; 0 when none could start.
int mail_servers_start_configure(uint32_t mask);
// Stops every mail server, waits until each has ended, and frees the settings and the user index.
void stop_mail_servers();
// Lets go of the listen text, the retry schedule and the three lists, not the record itself.
void free_smtp_settings(SmtpSnapshot* record);

// The listeners the controller starts: smtp_server_listener, pop3_server_listener and
// finger_server_thread, or a test's own (null: the real one).
void mail_servers_set_smtp_listener(void (*routine)(void*));
void mail_servers_set_pop3_listener(void (*routine)(void*));
void mail_servers_set_finger_responder(void (*routine)(void*));
// The delivery service the controller starts: mail_delivery_thread, or a test's own (null: the real one).
void mail_servers_set_delivery_service(void (*routine)(void*));

// Daily jobs of the mail users.
void expire_user_mailboxes(void* unused);
void run_user_list_maintenance(void* unused);
