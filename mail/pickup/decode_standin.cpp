// Mail that a gateway entry takes, until the decoder's text reaches the gateway whole: plain
// single-part text goes to the gateway decoded, everything else stays where it is.
#include "mail/pickup/dispatch.h"

#include "mail/pickup/classify.h"

#include "core/file/file.h"
#include "core/log/log.h"
#include "mail/gateway/to_ftn.h"
#include "mail/mime/codecs.h"
#include "mail/mime/header_list.h"
#include "mail/mime/rfc822.h"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

const HeaderField* field(const HeaderList& list, const char* name) {
    const HeaderField* found = nullptr;
    for (const HeaderField* f = list.first; f; f = f->next) // newest first: the last one seen is the first
        if (strcasecmp(f->name, name) == 0) found = f;
    return found;
}

std::string value_of(const HeaderList& list, const char* name) {
    const HeaderField* f = field(list, name);
    return f ? f->value : "";
}

// The body decoded by its transfer encoding; false for an encoding this stand-in does not take.
bool decode_body(BufferedFile* in, const std::string& encoding, std::string& out) {
    std::string raw;
    char buffer[8192];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, in)) > 0) raw.append(buffer, n);
    if (encoding.empty() || encoding == "7bit" || encoding == "8bit") {
        out = raw;
        return true;
    }
    if (encoding == "quoted-printable") {
        size_t p = 0;
        while (p < raw.size()) {
            size_t e = raw.find('\n', p);
            std::string line = raw.substr(p, e == std::string::npos ? std::string::npos : e - p);
            p = e == std::string::npos ? raw.size() : e + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
            bool soft = !line.empty() && line.back() == '=';
            line.resize(qp_decode(line));
            out += line;
            if (!soft) out += '\n';
        }
        return true;
    }
    if (encoding == "base64") {
        std::string text;
        // Characters outside the alphabet are ignored wherever they stand (RFC 2045).
        for (char c : raw)
            if (isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') text.push_back(c);
        std::string bytes(text.size() / 4 * 3 + 4, '\0');
        const char* cursor = text.c_str();
        uint8_t* o = reinterpret_cast<uint8_t*>(bytes.data());
        base64_decode(&cursor, &o);
        bytes.resize(size_t(o - reinterpret_cast<uint8_t*>(bytes.data())));
        out = bytes;
        return true;
    }
    return false;
}

} // namespace

int decode_standin_incoming_email(BufferedFile* file, IncomingClassification* c) {
    if (!(c->decision & DECIDE_GATEWAY) || !c->gateway_entry) return 2;
    file_seek(file, 0, 0);
    HeaderList list = read_header_list(file);
    int64_t body_at = file_tell(file);
    lowercase_header_list(list);
    std::string type = value_of(list, "content-type:");
    if (!type.empty() && type.rfind("text/plain", 0) != 0) {
        log_write(LOG_STEP, "Mail kept: not plain text");
        return 2;
    }
    std::string encoding = value_of(list, "content-transfer-encoding:");
    while (!encoding.empty() && strchr(" \t", encoding.back())) encoding.pop_back();
    std::string body;
    file_seek(file, body_at, 0);
    if (!decode_body(file, encoding, body)) {
        log_write(LOG_STEP, "Mail kept: transfer encoding %s", encoding.c_str());
        return 2;
    }
    // The gateway reads the header as it came and a body it can take as text: the header is copied
    // without its transfer encoding, which the body no longer has.
    std::string temp;
    std::string dir = path_with_separator(g_config.temp_dir());
    if (make_temp_name(temp, dir.c_str()) < 0) return 2;
    BufferedFile* out = file_open(temp.c_str(), "+cb");
    if (!out) return 2;
    file_seek(file, 0, 0);
    char line[4096];
    bool ok = true;
    while (file_tell(file) < body_at && file_read_line(line, file)) {
        if (strncasecmp(line, "Content-Transfer-Encoding:", 26) == 0) continue;
        ok = ok && file_write(line, 1, strlen(line), out) == strlen(line);
    }
    ok = ok && file_write(body.data(), 1, body.size(), out) == body.size() && file_flush(out) == 0;
    file_close(out);
    int result = 2;
    if (ok) {
        // The original header names, for the rules and the reply addresses.
        file_seek(file, 0, 0);
        HeaderList fresh = read_header_list(file);
        std::string sender = value_of(fresh, "from:"), subject = value_of(fresh, "subject:");
        std::string date = value_of(fresh, "date:");
        lowercase_header_list(fresh);
        const RuleList* matched = nullptr;
        int r = rfc822_to_ftn_message(temp.c_str(), int(c->gateway_entry), c->recipient.c_str(), sender, subject,
                                      nullptr, date.c_str(), &fresh, &matched);
        result = r == 0 ? 1 : r == 3 ? 3 : 2;
    }
    file_delete(temp.c_str());
    return result;
}
