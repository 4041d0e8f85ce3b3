// Parts of tavcfg that later work builds: the editors behind the main menu, the queue viewer and the
// reports. Each has its final signature; an editor shows that it is not built yet, a report says so on
// standard error. The work that builds one removes it from here. Every one is built now.
#pragma once
