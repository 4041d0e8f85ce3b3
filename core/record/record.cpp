// The field tables' look-ups and the text setter shared by every record.
#include "core/record/record.h"

#include <cstring>

const ConfigField* config_field(const ConfigFieldTable& table, const char* name) {
    for (size_t i = 0; i < table.count; i++)
        if (strcmp(table.fields[i].name, name) == 0) return &table.fields[i];
    return nullptr;
}

void cfg_terminate_texts(const ConfigFieldTable& table, uint8_t* bytes) {
    for (size_t i = 0; i < table.count; i++) {
        const ConfigField& f = table.fields[i];
        // A char[8] at offset 4 ends at byte 11; a length of 0 would hit the byte before the
        // field.
        if (f.kind == CF_TEXT) bytes[f.offset + f.a - 1] = 0;
    }
}

int cfg_set_text(uint8_t* field, size_t size, const char* v) {
    size_t n = strlen(v);
    // The NUL needs its byte: char[8] takes 7 characters, not 8.
    if (n >= size) return 0;
    // Clears the tail of a longer old text too; v must not point into the field.
    memset(field, 0, size);
    memcpy(field, v, n);
    return 1;
}

void ConfigWriter::put(const void* p, size_t n) {
    size_t at = data.size();
    data.resize(at + n);
    // With n of 0 either pointer may be null, which memcpy does not allow.
    if (n) memcpy(data.data() + at, p, n);
}
