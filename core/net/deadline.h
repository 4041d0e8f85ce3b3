// Deadlines of waits, counted in hundredths of a second on the monotonic clock (so a wait across
// midnight or a change of the system clock lasts as long as asked), and the accept guard of the
// servers.
#pragma once

#include <cstdint>
#include <netinet/in.h>

using Deadline = int64_t;

// Now plus the given hundredths.
Deadline deadline_make(int32_t hundredths);
// 1 when the deadline has passed, or lies more than 12 hours ahead (no wait lasts longer).
int deadline_expired(Deadline deadline);
// Hundredths of a second since local midnight, for names made from the time of day.
uint32_t time_of_day_hundredths();

// Each server's record of its last peer, zeroed at start; used by its listener thread only.
struct AcceptGuard {
    uint32_t time;    // calendar seconds of the recorded connection
    uint32_t address; // IPv4 of the last peer, network order
    uint16_t count;   // connections from that peer in a row
};

// 1 to refuse the connection: the same peer after 21 connections in a row, within 3 seconds of the
// recorded time. More than 15 seconds of quiet start the count again.
int accept_guard_check(AcceptGuard* guard, const struct sockaddr_in* peer);
