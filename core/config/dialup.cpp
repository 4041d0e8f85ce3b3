// Reading and writing "wdialup.tav".
#include "core/config/dialup.h"

#include "core/config/config.h"
#include "core/config/config_internal.h"

#include <cstring>
#include <vector>

// Moves the dial-up record between memory and the home directory as one raw image. Loading checks
// the file's size before it copies, so a short file leaves the caller's record untouched, and
// bytes past DIALUP_CONFIG_SIZE are ignored.
int load_dialup_config(DialupConfig* config) {
    char path[600];
    std::vector<uint8_t> data;
    if (!config_home_path(path, sizeof path, "wdialup.tav") || !config_load_file(path, &data) ||
        data.size() < DIALUP_CONFIG_SIZE)
        return 0;
    memcpy(config->bytes, data.data(), DIALUP_CONFIG_SIZE);
    cfg_terminate_texts(dialup_config_table, config->bytes);
    return 1;
}

int save_dialup_config(const DialupConfig& config) {
    char path[600], temp[600];
    return config_home_path(path, sizeof path, "wdialup.tav") &&
           config_home_path(temp, sizeof temp, "wdialup.tmp") &&
           config_replace_file(path, temp, config.bytes, DIALUP_CONFIG_SIZE, true);
}
