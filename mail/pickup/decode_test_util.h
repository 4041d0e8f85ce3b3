// A throwaway home for the decoder's tests: the queue home with an inbound, a mail written to a file
// and decoded, and the files it left.
#pragma once

#include "mail/pickup/decode.h"
#include "mailer/packet/message.h"
#include "mailer/queue/queue_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// base64 in lines of 60 characters (45 bytes), as mail programs write it.
inline std::string base64_lines(const std::string& data, size_t per_line = 45) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += per_line) {
        std::string chunk = data.substr(i, per_line);
        std::vector<char> text(chunk.size() / 3 * 4 + 8);
        base64_encode(chunk.data(), chunk.size(), text.data());
        out += text.data();
        out += "\n";
    }
    return out;
}

// Bytes of every value, in a repeatable order.
inline std::string binary_bytes(size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

struct DecodeHome : QueueHome {
    std::string inbound, secure;
    void SetUp() override {
        QueueHome::SetUp();
        inbound = home + "/in/";
        secure = home + "/secure/";
        std::filesystem::create_directories(inbound);
        std::filesystem::create_directories(secure);
        g_config.set_inbound_dir(inbound.c_str());
        g_config.set_secure_inbound_dir(secure.c_str());
        // Netmail the decoder writes as "*.msg" goes into the home, not the working directory.
        std::filesystem::create_directories(home + "/netmail/");
        g_config.set_netmail_dir((home + "/netmail/").c_str());
        ftn_settings().netmail_dir = home + "/netmail/";
        decode_set_hooks(nullptr);
    }
    void TearDown() override {
        decode_set_hooks(nullptr);
        QueueHome::TearDown();
    }

    MailDecodeState state() {
        MailDecodeState s;
        s.inbound = inbound;
        s.home = home + "/";
        return s;
    }

    // Runs parse_mime_body over the mail; returns the text it wrote.
    std::string parse(const std::string& mail, MailDecodeState& s) {
        std::string path = home + "/mail.txt";
        write_text(path, mail);
        std::string text_path = home + "/text.out";
        BufferedFile* f = file_open(path.c_str(), "rb");
        BufferedFile* t = file_open(text_path.c_str(), "c+b");
        char line[PART_LINE_MAX + 1] = {};
        parse_mime_body(f, t, line, &s);
        file_close(f);
        file_close(t);
        decode_state_release(&s);
        return read_text(text_path);
    }
    std::string parse(const std::string& mail) {
        MailDecodeState s = state();
        return parse(mail, s);
    }

    std::map<std::string, std::string> files_in(const std::string& dir) const {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            files[e.path().filename().string()] = read_text(e.path().string());
        return files;
    }
    std::map<std::string, std::string> received() const { return files_in(inbound); }
};

// uuencode (the classic form: '`' for 0) or, with xx set, XX, 45 bytes a line, with its "end".
inline std::string uu_lines(const std::string& data, bool xx = false) {
    static const char* const xx_chars = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    auto ch = [&](unsigned v) { return xx ? xx_chars[v & 63] : (v & 63) ? char(32 + (v & 63)) : '`'; };
    std::string out;
    for (size_t i = 0; i < data.size(); i += 45) {
        std::string chunk = data.substr(i, 45);
        out.push_back(ch(unsigned(chunk.size())));
        for (size_t k = 0; k < chunk.size(); k += 3) {
            uint8_t b[3] = {uint8_t(chunk[k]), uint8_t(k + 1 < chunk.size() ? chunk[k + 1] : 0),
                            uint8_t(k + 2 < chunk.size() ? chunk[k + 2] : 0)};
            out.push_back(ch(b[0] >> 2));
            out.push_back(ch((b[0] << 4 | b[1] >> 4) & 63));
            out.push_back(ch((b[1] << 2 | b[2] >> 6) & 63));
            out.push_back(ch(b[2] & 63));
        }
        out += "\n";
    }
    out += xx ? "+\nend\n" : "`\nend\n";
    return out;
}

// The text the codec's encoder writes for the data (the 86- and 85-symbol alphabets have no other).
inline std::string encoded_lines(const std::string& dir, const std::string& data, int alphabet) {
    std::string path = dir + "/encoded.txt";
    PartEncoder e;
    e.text = file_open(path.c_str(), "c+bCs");
    e.alphabet = alphabet;
    e.bytes_left = uint32_t(data.size());
    std::string padded = data;
    padded.resize((data.size() + 3) / 4 * 4 + 4, '\0');
    encode_part_lines(reinterpret_cast<const uint8_t*>(padded.data()), data.size(), &e);
    file_close(e.text);
    std::string text = read_text(path);
    std::filesystem::remove(path);
    return text;
}
