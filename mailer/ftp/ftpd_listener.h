// The FTP server's listener: "ftpserv.tav" loaded (and loaded again when its revision grows), the
// listen addresses bound, every waiting connection accepted, one session thread per connection.
#pragma once

#include "core/config/ftpusers.h"

#include <atomic>
#include <cstdint>

// "ftpserv.tav" of the home directory whole; 0 when it cannot be read.
int ftpd_load_server_file(FtpServerFile* out);
// Runs until the stop flag is set or the program quits; every session has ended when it returns. 0 when
// nothing could be bound (or "ftpserv.tav" not read), else 1. With a wake that is notified whenever the
// flag is set or the program quits, the idle listener sleeps until a connection comes, it is told, or
// the home directory changes (a saved "ftpserv.tav"); without one it looks every 50 ms.
struct Wake;
int ftpd_listener_run(const std::atomic<uint32_t>* stop, Wake* wake = nullptr);
// Sessions now running (for the cap before log-in and for tests).
uint32_t ftpd_session_count();
