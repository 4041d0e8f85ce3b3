// Shared by the crypto tests: run an oracle program and read what it prints.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The exit status is not passed on, and a shell that could not be started gives an empty string,
// so callers judge success by the output.
inline std::string run_capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// mkstemp fills in the X characters with a unique name. The file stays on disk until the caller
// unlinks it.
inline std::string temp_file_with(const std::vector<unsigned char>& data) {
    char name[] = "/tmp/corvane-crypto-XXXXXX";
    int fd = mkstemp(name);
    FILE* f = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return name;
}

inline std::vector<unsigned char> read_file(const std::string& name) {
    std::vector<unsigned char> data;
    FILE* f = fopen(name.c_str(), "rb");
    if (!f) return data;
    // An int keeps EOF apart from the data byte 0xFF.
    int c;
    while ((c = fgetc(f)) != EOF)
        data.push_back(static_cast<unsigned char>(c));
    fclose(f);
    return data;
}
