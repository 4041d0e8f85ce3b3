// Loading language-file sections into message tables.
#include "core/lang/lang.h"
#include "core/lang/lang_internal.h"

#include "core/file/file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Guards home_dir. lang_file_path returns a copy made under the lock, so no file is read while it
// is held.
std::mutex home_lock;
std::string home_dir;

// main_message reads this table without a lock, so the load must be over before other threads ask
// for messages.
MessageTable main_table;
std::once_flag main_once;

} // namespace

void lang_set_home(const char* dir) {
    std::lock_guard<std::mutex> hold(home_lock);
    home_dir = path_with_separator(dir ? dir : "");
}

std::string lang_file_path() {
    std::lock_guard<std::mutex> hold(home_lock);
    return home_dir + "tav.dat";
}

namespace {

// Binary search for the first entry not below (section, n). Entries before low are smaller and
// those from high on are not, so low ends on the match or where it would stand. An unsorted table
// would make it miss entries.
const LangSignature* find_signature(const LangSignature* table, size_t count, int section, uint32_t n) {
    size_t low = 0, high = count;
    while (low < high) {
        size_t mid = (low + high) / 2;
        const LangSignature& s = table[mid];
        if (s.section < section || (s.section == section && s.number < n))
            low = mid + 1;
        else
            high = mid;
    }
    if (low < count && table[low].section == section && table[low].number == n) return &table[low];
    return nullptr;
}

} // namespace

int lang_check_texts(int section, MessageTable* table, std::vector<uint32_t>* dropped_texts) {
    return lang_check_texts_with(lang_signatures, lang_signature_count, section, table, dropped_texts);
}

int lang_check_texts_with(const LangSignature* signatures, size_t count, int section, MessageTable* table,
                          std::vector<uint32_t>* dropped_texts) {
    int dropped = 0;
    for (uint32_t n = 0; n < table->count; n++) {
        if (!table->entries[n]) continue;
        const LangSignature* known = find_signature(signatures, count, section, n);
        // Such a text is printed as it stands, so percent signs in it are harmless.
        if (known && !known->signature) continue;
        std::string found, why;
        // A number not listed must give an empty signature: plain text or "%%" passes, "stray %s"
        // does not. For a listed one the classes must match exactly, so "to %i" (int) is dropped
        // where the caller passes a string.
        if (lang_format_signature(table->entries[n], &found, &why) &&
            found == (known ? known->signature : ""))
            continue;
        if (dropped_texts) dropped_texts->push_back(n);
        // The entry stays as null rather than being removed, so later texts keep their numbers.
        table->entries[n] = nullptr;
        dropped++;
    }
    return dropped;
}

int lang_load_section(int section, MessageTable* table, LangError* error, std::vector<uint32_t>* dropped) {
    LangError why = LANG_OK;
    int ok = 0;
    uint8_t* image = nullptr;
    uint32_t size = 0;
    if (!lang_read_file(lang_file_path().c_str(), &image, &size, &why)) {
        ok = 0;
    } else {
        // Decoding into a local table lets the texts be checked before the caller's table changes.
        MessageTable loaded;
        ok = lang_decode_image(image, size, section, &loaded, &why);
        // The entries point into the decoded text, not into the image, so it can go in either
        // case.
        free(image);
        if (ok) {
            lang_check_texts(section, &loaded, dropped);
            lang_free_section(table);
            *table = loaded;
        }
    }
    if (error) *error = why;
    return ok;
}

int lang_load_section_or_builtin(const LangBuiltin* builtin, int section, MessageTable* table, LangError* error,
                                 std::vector<uint32_t>* dropped) {
    const LangBuiltin* own = builtin;
    // Stops at the wanted section or at the end mark -1.
    while (own && own->section >= 0 && own->section != section)
        own++;
    if (!own || own->section < 0) return lang_load_section(section, table, error, dropped);
    MessageTable file;
    // The result is ignored: after a failure file stays empty and the own copy supplies all texts.
    // The error is still set, so it can name a reason although this function returns 1.
    lang_load_section(section, &file, error, dropped);
    std::vector<const char*> texts;
    // Each step jumps over one text and its NUL, so "own 0\0\0own 2\0" gives texts at 0, 6 and 7.
    for (uint32_t at = 0; at < own->length; at += uint32_t(strlen(own->bytes + at)) + 1)
        texts.push_back(own->bytes + at);
    uint32_t count = std::max(file.count, uint32_t(texts.size()));
    const char** entries = (const char**)malloc(sizeof(char*) * (count ? count : 1));
    if (!entries) {
        lang_free_section(&file);
        if (error) *error = LANG_NO_MEMORY;
        return 0;
    }
    for (uint32_t n = 0; n < count; n++) {
        const char* found = n < file.count ? file.entries[n] : nullptr;
        // The own text replaces a null entry, or an empty one when it has something to offer.
        // Otherwise the file's empty text stays, so the number does not turn into a fallback.
        const char* own_text = n < texts.size() ? texts[n] : nullptr;
        // The compiler writes a number the sources skip as an empty text.
        if (!found || (!*found && own_text && *own_text)) found = own_text;
        entries[n] = found;
    }
    // Only the file's pointer array is dropped. Its text block passes to the table, since the
    // merged entries point into it; others point into the own copy, which must outlive the table.
    free(file.entries);
    lang_free_section(table);
    table->text = file.text;
    table->length = file.length;
    table->entries = entries;
    table->count = count;
    return 1;
}

void lang_require_section(int section, MessageTable* table, std::vector<uint32_t>* dropped) {
    LangError why = LANG_OK;
    if (lang_load_section(section, table, &why, dropped)) return;
    if (why == LANG_MISSING) {
        // Fixed wording in three languages, as the file that would hold translations is missing.
        fputs("Couldn't open Tav's language file! (tav.dat)\n"
              "Tav ne pouvait pas trouver son fichier de languages! (tav.dat)\n"
              "Sprachdatei tav.dat fehlt!\n",
              stderr);
        exit(255);
    }
    fprintf(stderr, "Tav's language file tav.dat is unusable (section %d: %s).\n", section,
            lang_error_text(why));
    exit(why == LANG_OVERFLOW ? 1 : 255);
}

void lang_load_main(std::vector<uint32_t>* dropped) {
    // Only the first call loads, so a list passed to a later call stays untouched.
    std::call_once(main_once, [dropped] { lang_require_section(LANG_MAIN, &main_table, dropped); });
}

const char* main_message(uint32_t n) {
    return lang_message(&main_table, LANG_MAIN, n);
}
