// tavdatc: compiles the configuration program's sources into "tavcfg.dat".
// Usage: tavdatc -o OUTPUT [--builtin FILE.cpp] SOURCE...
// The builtin file is the program's own copy of the messages with what it passes to each.
#include "core/lang/compiler/cfgdat_compiler.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// Writes to path + ".tmp" and renames it over path once the data is written and closed, so a
// failed run leaves the previous file as it was. Each failure after the open removes the temporary
// file.
static bool write_whole(const std::string& path, const void* data, size_t size) {
    std::string temp = path + ".tmp";
    FILE* f = fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    // fclose stands first so that the file is closed even after a short write. Its result counts,
    // because buffered data may reach the disk only here.
    ok = fclose(f) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    remove(temp.c_str());
    return false;
}

static int fail(const std::string& why) {
    fprintf(stderr, "tavdatc: %s\n", why.c_str());
    return 1;
}

int main(int argc, char** argv) {
    std::string output, builtin;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // An option that comes last, without its value, fails the i + 1 test and is taken as a
        // source path.
        if (arg == "-o" && i + 1 < argc)
            output = argv[++i];
        else if (arg == "--builtin" && i + 1 < argc)
            builtin = argv[++i];
        else
            inputs.push_back(arg);
    }
    if ((output.empty() && builtin.empty()) || inputs.empty())
        return fail("usage: tavdatc -o OUTPUT [--builtin FILE.cpp] SOURCE...");
    CfgdatSource src;
    std::string why;
    // The sources all add to one src, since a reference in one file may be met by another.
    for (const std::string& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail("cannot read " + path);
        std::stringstream content;
        content << in.rdbuf();
        if (!cfgdat_parse_source(path, content.str(), &src, &why)) return fail(why);
    }
    std::vector<uint8_t> image;
    // The checks run even when only --builtin is given, so neither file is written from a source
    // that fails them.
    if (!cfgdat_build(src, &image, &why)) return fail(why);
    if (!output.empty() && !write_whole(output, image.data(), image.size())) return fail("cannot write " + output);
    if (!builtin.empty()) {
        std::string source = cfgdat_builtin_source(src);
        if (!write_whole(builtin, source.data(), source.size())) return fail("cannot write " + builtin);
    }
    return 0;
}
