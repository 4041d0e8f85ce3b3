// Stand-ins of the editors and reports (see standins.h).
#include "tavcfg/standins.h"
#include "tavcfg/cfglang.h"

#include "core/console/widgets.h"

#include <cstdio>

namespace {

// Editors show message 6 in a box, wait for a key and return 0; reports print it to standard error
// after their file name and create no file.
int not_built() {
    message_box_wait_key("%s", cfg_message(6));
    return 0;
}

void report_not_built(const char* file) {
    fprintf(stderr, "%s: %s\n", file, cfg_message(6));
}

} // namespace

int edit_own_addresses() {
    return not_built();
}
int edit_email_accounts() {
    return not_built();
}
int edit_transfer_options() {
    return not_built();
}
int edit_nodes() {
    return not_built();
}

void write_dates_report() {
    report_not_built("dates.txt");
}
void write_manual() {
    report_not_built("tav.doc");
}
void write_nodelist_report() {
    report_not_built("nodelist.txt");
}
// The argument is ignored, so asking for a reset clears nothing.
void write_stats_report(int) {
    report_not_built("stats.txt");
}
