// tavlang: compiles the language sources into "tav.dat".
// Usage: tavlang [-o OUTPUT] [--signatures FILE.cpp] [--builtin FILE.cpp NAME SECTIONS] SOURCE...
// The signatures file lists what the callers pass to each text, for the loader's check. The builtin
// file is a program's own copy of the sections listed ("3,4"), as the array NAME.
#include "core/lang/compiler/compiler.h"
#include "core/lang/lang.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Writes path through a temporary name so that a failed run leaves no half-written file.
static bool write_whole(const std::string& path, const void* data, size_t size) {
    std::string temp = path + ".tmp";
    FILE* f = fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    // Closes the file even when the write was short. A full disk may show only when the buffer is
    // flushed here, so the rename depends on this result too.
    ok = fclose(f) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    remove(temp.c_str());
    return false;
}

// Makes one row for each message that is raw or takes arguments, in rising section and message
// order. A raw message gets nullptr in place of its classes.
static std::string signature_table(const LangCatalogue& catalogue) {
    std::string out = "// Made by tavlang from lang/*.txt: what the callers pass to each text.\n"
                      "#include \"core/lang/lang_internal.h\"\n\n"
                      "const LangSignature lang_signatures[] = {\n";
    size_t count = 0;
    for (int s = 0; s < 12; s++)
        for (size_t n = 0; n < catalogue.sections[s].size(); n++) {
            const LangEntry& e = catalogue.sections[s][n];
            // A present message without arguments gets no row, so a missing row covers both an
            // absent message and one that takes nothing.
            if (!e.present || (!e.raw && e.signature.empty())) continue;
            out += "    {" + std::to_string(s) + ", " + std::to_string(n) + ", " +
                   (e.raw ? std::string("nullptr") : "\"" + e.signature + "\"") + "},\n";
            count++;
        }
    // The closing row with section 255 is not included in the count.
    out += "    {255, 0, nullptr},\n};\nconst size_t lang_signature_count = " + std::to_string(count) + ";\n";
    return out;
}

static int fail(const std::string& why) {
    fprintf(stderr, "tavlang: %s\n", why.c_str());
    return 1;
}

// Decodes every section of the image again and compares it with what was encoded.
static bool decodes_back(const std::vector<uint8_t>& image, const std::string sections[12],
                         std::string* why) {
    // A disagreement between lang_encode and lang_decode_image, such as on when a code widens, is
    // caught here before any file is written.
    for (int s = 0; s < 12; s++) {
        MessageTable table;
        LangError error;
        if (!lang_decode_image(image.data(), (uint32_t)image.size(), s, &table, &error)) {
            *why = "section " + std::to_string(s) + " does not decode: " + lang_error_text(error);
            return false;
        }
        // The lengths are compared as well, and the table's length is passed on, because the texts
        // are full of NULs at which a C string comparison would stop.
        bool same = table.length == sections[s].size() &&
                    sections[s].compare(0, std::string::npos, table.text, table.length) == 0;
        // Freed before the result is examined, so a mismatch releases the table too.
        lang_free_section(&table);
        if (!same) {
            *why = "section " + std::to_string(s) + " decodes to other texts";
            return false;
        }
    }
    return true;
}

// Parses the sources, checks the formats, encodes and decodes back, and writes the outputs last. A
// source error therefore leaves the earlier output files untouched.
int main(int argc, char** argv) {
    std::string output, signatures, builtin, builtin_name;
    std::vector<int> builtin_sections;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-o" && i + 1 < argc)
            output = argv[++i];
        else if (arg == "--signatures" && i + 1 < argc)
            signatures = argv[++i];
        else if (arg == "--builtin" && i + 3 < argc) {
            // Takes three values, hence the i + 3 test: "--builtin own.cpp own_texts 3,4" sets the
            // file, the array name and sections 3 and 4.
            builtin = argv[++i];
            builtin_name = argv[++i];
            std::stringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');)
                builtin_sections.push_back(atoi(n.c_str()));
        }
        else
            inputs.push_back(arg);
    }
    // --signatures alone is not enough; it needs -o or --builtin beside it.
    if ((output.empty() && builtin.empty()) || inputs.empty())
        return fail("usage: tavlang [-o OUTPUT] [--signatures FILE.cpp] [--builtin FILE.cpp NAME SECTIONS] SOURCE...");

    LangCatalogue catalogue;
    std::string why;
    // One catalogue takes all the sources, which is how a section given in two files is noticed.
    for (const std::string& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail("cannot read " + path);
        std::stringstream content;
        content << in.rdbuf();
        if (!lang_parse_source(path, content.str(), &catalogue, &why)) return fail(why);
    }
    if (!lang_check_catalogue(catalogue, &why)) return fail(why);

    std::string sections[12];
    // All twelve sections are filled, and one without a source becomes an empty text, so the image
    // always has its full set.
    for (int s = 0; s < 12; s++)
        sections[s] = lang_section_bytes(catalogue.sections[s]);
    std::vector<uint8_t> image = lang_encode(sections);
    if (!decodes_back(image, sections, &why)) return fail(why);

    // The image is built and verified even when only --builtin was asked for.
    if (!output.empty() && !write_whole(output, image.data(), image.size())) return fail("cannot write " + output);
    if (!signatures.empty()) {
        std::string table = signature_table(catalogue);
        if (!write_whole(signatures, table.data(), table.size())) return fail("cannot write " + signatures);
    }
    if (!builtin.empty()) {
        std::string source = lang_builtin_source(catalogue, builtin_sections, builtin_name);
        if (!write_whole(builtin, source.data(), source.size())) return fail("cannot write " + builtin);
    }
    return 0;
}
