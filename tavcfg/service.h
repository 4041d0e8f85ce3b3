// The service installer's view of the service manager: systemd when it runs (the unit of tavserv written
// through its writer, systemctl started from an argument vector), else none (nothing is touched).
#pragma once

#include <string>

// The states screen 8 shows, in the numbers of the service manager the screen was made for.
enum : int {
    SERVICE_STATE_UNKNOWN = 0,
    SERVICE_STATE_STOPPED = 1,  // inactive or failed
    SERVICE_STATE_STARTING = 2, // activating
    SERVICE_STATE_STOPPING = 3, // deactivating
    SERVICE_STATE_RUNNING = 4,  // active
};

struct ServiceManager {
    bool open = false; // systemd runs and systemctl can be started
    bool user = false; // a user unit (not run as root)
    std::string unit_dir;
    std::string unit_path;
};

// systemd counts as running when its runtime directory exists (TAV_SYSTEMD_RUN_DIR, default
// /run/systemd/system, as sd_booted looks). The unit directory is /etc/systemd/system as root, else
// ~/.config/systemd/user (TAV_SYSTEMD_UNIT_DIR replaces either). systemctl is found on PATH. 1 open.
int service_manager_open(ServiceManager* m);
// 1 when the unit file exists.
int service_installed(const ServiceManager& m);
// "systemctl [--user] show -p ActiveState --value Corvane.service" mapped to SERVICE_STATE_*.
int service_state(const ServiceManager& m);
int service_state_from_text(const char* active_state);
// Writes the unit for the home (tavserv beside the configuration), then daemon-reload and
// enable --now. 1 when the unit was written and both commands succeeded.
int service_install(const ServiceManager& m, const char* home);
// stop (systemctl waits for the end), disable, delete the unit, daemon-reload. 1 when the unit is gone.
int service_remove(const ServiceManager& m);
