// Stand-in for the delivery service's retry list until the service is built: a finished pair stays
// in the spool directory, where the service's start finds it by its "%lx.dlv".
#include "mail/smtpd/smtpd.h"

void delivery_state_track(uint32_t) {}
