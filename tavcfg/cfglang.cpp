// Loading tavcfg.dat for the program.
#include "tavcfg/cfglang.h"

#include "core/config/config.h"
#include "core/file/file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Finds tavcfg.dat, checks and decodes it, and answers lookups by message number, with the
// built-in texts behind it. A load works on a local table and replaces the shared one after the
// checks have passed, so a failed load leaves the earlier state alone. Lookups work before a load
// too, from the built-in texts. Help topics bypass the shared table and read the file again on
// every request.
extern const char cfglang_builtin_bytes[];
extern const uint32_t cfglang_builtin_length;
extern const LangSignature cfglang_signatures[];
extern const size_t cfglang_signature_count;

namespace {

const size_t CFGDAT_FILE_MAX = 16u << 20;

MessageTable table;
bool loaded = false;
std::vector<const char*> builtin; // by number
std::string fallback_dir;

void index_builtin() {
    // Slot 0 is filled first, so a non-empty vector means the index is built, even with no
    // built-in texts.
    if (!builtin.empty()) return;
    builtin.push_back("");
    // The texts lie end to end, each closed by its NUL: "Ja\0No\0" gives number 1 at offset 0 and
    // number 2 at offset 3. The index points into these bytes and copies nothing.
    for (uint32_t at = 0; at < cfglang_builtin_length; at += (uint32_t)strlen(cfglang_builtin_bytes + at) + 1)
        builtin.push_back(cfglang_builtin_bytes + at);
}

// Any failed open gives 0, which lets the search go on; a file that opens but is refused gives -1,
// which ends it.
int read_path(const std::string& path, std::vector<uint8_t>* image) {
    std::string real = file_sys_path(path.c_str());
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type is checked
    // afterwards on the open descriptor.
    int fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size > CFGDAT_FILE_MAX) {
        close(fd);
        return -1;
    }
    image->assign((size_t)st.st_size, 0);
    size_t got = 0;
    // read may deliver less than asked, so it is repeated. If the file has shrunk since fstat,
    // read returns 0 and the image is cut to the bytes obtained.
    while (got < image->size()) {
        ssize_t n = read(fd, image->data() + got, image->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    image->resize(got);
    return 1;
}

} // namespace

void cfglang_set_fallback_dir(const char* dir) {
    fallback_dir = dir ? dir : "";
}

int cfglang_read_file(std::vector<uint8_t>* image) {
    // A refused file (-1) in an earlier place hides a good one in a later place, since just 0
    // moves on.
    int r = read_path("tavcfg.dat", image);
    if (r == 0 && config_home_known()) r = read_path(std::string(config_home_dir()) + "/tavcfg.dat", image);
    if (r == 0 && !fallback_dir.empty()) r = read_path(fallback_dir + "/tavcfg.dat", image);
    return r;
}

int cfglang_load_messages_checked() {
    if (loaded) return 0;
    std::vector<uint8_t> image;
    if (cfglang_read_file(&image) <= 0) {
        fputs("tavcfg.dat not found!\ntavcfg.dat non-trouvé!\ntavcfg.dat nicht gefunden!\n", stderr);
        return CONFIG_EXIT_FATAL;
    }
    int check = cfgdat_check(image.data(), image.size());
    if (check == CFGDAT_BAD_VERSION) {
        fputs("Incorrect tavcfg.dat file version!\nMauvaise version du fichier tavcfg.dat!\n"
              "Falsche Version des tavcfg.dat!\n",
              stderr);
        return CONFIG_EXIT_FATAL;
    }
    MessageTable file;
    if (check != CFGDAT_GOOD || !cfgdat_decode_messages(image.data(), image.size(), &file, nullptr)) {
        fputs("Tavcfg.dat damaged!\nLe fichier tavcfg.dat a été endommagé!\nDie Datei tavcfg.dat ist beschädigt!\n",
              stderr);
        return CONFIG_EXIT_FATAL;
    }
    lang_check_texts_with(cfglang_signatures, cfglang_signature_count, 0, &file);
    lang_free_section(&table);
    table = file;
    loaded = true;
    return 0;
}

void cfglang_load_messages() {
    if (int code = cfglang_load_messages_checked()) exit(code);
}

const char* cfg_message(uint32_t n) {
    index_builtin();
    const char* own = n < builtin.size() ? builtin[n] : "";
    // An empty text in the file gives way to a non-empty built-in one. Where both are empty, the
    // file's is returned. A pointer into the table must not be kept past cfglang_reset.
    if (loaded && n < table.count && table.entries[n] && (*table.entries[n] || !*own)) return table.entries[n];
    return own;
}

void cfglang_reset() {
    lang_free_section(&table);
    loaded = false;
}

int cfglang_read_help_topic(uint32_t n, std::string* text) {
    std::vector<uint8_t> image;
    if (cfglang_read_file(&image) <= 0) return 0;
    return cfgdat_decode_help(image.data(), image.size(), n, text);
}
