// Stand-ins of the editors and reports (see standins.h).
#include "tavcfg/standins.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/own_addresses.h"

#include "core/console/widgets.h"

#include <cstdio>

namespace {

int not_built() {
    message_box_wait_key("%s", cfg_message(6));
    return 0;
}

} // namespace

int edit_mailer_setup() {
    return not_built();
}
int edit_ftn_addresses() {
    return edit_own_addresses();
}
