// Stand-ins for functions that later work builds on the mail and news side: each had its final
// signature and did only what its callers needed to run. The work that built one removed it from here.
// Every one is built now.
#pragma once
