// The field table of GeneralConfig, made from the same list as its accessors.
#include "core/config/config.h"
#include "core/config/node_transport.h"

#include <cstring>

GeneralConfig g_config;

#define CF_TABLE_ENTRY(n, o, kind, a, b) {#n, o, CF_##kind, a, b},
const ConfigField general_config_fields[] = {GENERAL_CONFIG_FIELDS(CF_TABLE_ENTRY)};
const size_t general_config_field_count = sizeof general_config_fields / sizeof general_config_fields[0];

const ConfigField* config_field(const ConfigField* table, size_t count, const char* name) {
    for (size_t i = 0; i < count; i++)
        if (strcmp(table[i].name, name) == 0) return &table[i];
    return nullptr;
}

int cfg_set_text(uint8_t* field, size_t size, const char* v) {
    size_t n = strlen(v);
    if (n >= size) return 0;
    memset(field, 0, size);
    memcpy(field, v, n);
    return 1;
}

namespace {
struct ListLayout {
    uint16_t count_offset;
    uint8_t count_bits;
    uint16_t entry_size;
    bool padded;
};
// In file order; the count bits start at bit 0 of their byte.
const ListLayout list_layouts[CMD_LISTS] = {
    {1361, 5, 81, false}, {1546, 6, 85, false}, {1547, 6, 85, false},
    {1550, 6, 85, false}, {1366, 6, 85, false}, {1548, 6, 81, true},
    {1549, 6, 81, true},  {1551, 6, 81, true},  {1367, 6, 81, true},
};
} // namespace

unsigned command_list_entry_size(int list) {
    return list_layouts[list].entry_size;
}
bool command_list_padded(int list) {
    return list_layouts[list].padded;
}

unsigned GeneralConfig::list_count(int list) const {
    const ListLayout& l = list_layouts[list];
    return bytes[l.count_offset] & ((1u << l.count_bits) - 1);
}

void GeneralConfig::set_list_count(int list, unsigned count) {
    const ListLayout& l = list_layouts[list];
    uint8_t mask = uint8_t((1u << l.count_bits) - 1);
    bytes[l.count_offset] = uint8_t((bytes[l.count_offset] & ~mask) | (count & mask));
}

const DriveMapProfile* GeneralConfig::selected_drive_map() const {
    unsigned i = drive_map_selected();
    return i < drive_maps.size() ? &drive_maps[i] : nullptr;
}

const ConfigField node_mail_settings_fields[] = {NODE_MAIL_SETTINGS_FIELDS(CF_TABLE_ENTRY)};
const size_t node_mail_settings_field_count = sizeof node_mail_settings_fields / sizeof node_mail_settings_fields[0];
const ConfigField node_binkp_settings_fields[] = {NODE_BINKP_SETTINGS_FIELDS(CF_TABLE_ENTRY)};
const size_t node_binkp_settings_field_count =
    sizeof node_binkp_settings_fields / sizeof node_binkp_settings_fields[0];

void cfg_set_text_cut(char* field, size_t size, const char* v) {
    size_t n = strnlen(v, size - 1);
    memset(field, 0, size);
    memcpy(field, v, n);
}
