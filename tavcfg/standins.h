// Parts of tavcfg that later work builds: the editors behind the main menu, the queue viewer and the
// reports. Each has its final signature; an editor shows that it is not built yet, a report says so on
// standard error. The work that builds one removes it from here.
#pragma once

int edit_email_accounts();
// The own-address list (screen 72), behind the first item of the FTN addresses screen.
int edit_own_addresses();
int edit_transfer_options();
int edit_nodes();

void write_dates_report();
void write_manual();
void write_nodelist_report();
void write_stats_report(int reset);
