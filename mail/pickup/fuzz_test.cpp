// Bounded fuzzing of the MIME body parser over mails of every style: mutated mails must neither
// crash nor read or write outside their buffers (the sanitizer build catches that), and what lands
// in the inbound stays within what the mail carried.
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The same seed gives the same run of mutations, so a failing round can be repeated. Each call
// advances the shared generator, so an added or removed pick changes all later mails.
struct Mutator {
    std::mt19937 rng;
    explicit Mutator(unsigned seed) : rng(seed) {}
    // Gives 0 to n - 1; n must be above zero, since the remainder by zero is undefined.
    int pick(int n) { return int(rng() % unsigned(n)); }
    std::string mutate(std::string s) {
        static const char interesting[] = "-=?:;\"\\\r\n\0\x01 \tbeginTav section ALLFIX_ Ftn- Content-";
        // Applies one to four edits, each working on the result of the one before.
        for (int k = 1 + pick(4); k > 0; k--) {
            // An empty mail gets position 0, which is still valid for an insert. The edits that
            // index, erase or copy existing text check for an empty string first.
            size_t at = s.empty() ? 0 : size_t(pick(int(s.size())));
            switch (pick(6)) {
            case 0: if (!s.empty()) s[at] = char(rng()); break;
            // The - 1 leaves out the terminating zero of the literal, while the zero byte inside
            // it can still be picked.
            case 1: s.insert(at, 1, interesting[pick(sizeof interesting - 1)]); break;
            case 2: if (!s.empty()) s.erase(at, size_t(pick(16))); break;
            case 3: s.resize(at); break;
            // Up to 1499 copies of one character make very long lines and runs of separators.
            case 4: s.insert(at, std::string(size_t(pick(1500)), interesting[pick(sizeof interesting - 1)])); break;
            default: if (!s.empty()) s.insert(at, s.substr(size_t(pick(int(s.size()))), size_t(pick(200)))); break;
            }
        }
        return s;
    }
};

// The same 300 bytes appear in uuencoded, xxencoded and base64 form, set in the different mail
// layouts the parser handles.
std::vector<std::string> corpus() {
    std::string data = binary_bytes(300, 17);
    std::string uu = uu_lines(data), xx = uu_lines(data, true), b64 = base64_lines(data);
    return {
        "Content-Type: multipart/mixed; boundary=\"=_1.2.3_=\"\n\nFtn-File: a.zip\nFtn-Crc32: 01020304\n"
        "Ftn-Seg: 1-2\n\n--=_1.2.3_=\nContent-Type: application/octet-stream; name=\"a.zip\"\n"
        "Content-Transfer-Encoding: Base64\n\n" + b64 + "\n--=_1.2.3_=--\n",
        "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/digest; boundary=i\n\n--i\n\nmsg\n"
        "--i--\n--o\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" + base64_lines("begin 644 x\n" + uu) + "--o--\n",
        "Subject: x\n\nbegin 644 u.bin\n" + uu + "table\n+-0123456789ABCDEFGHIJKLMNOPQRSTU\nVWXYZabcdefghijklmnopqrstuvwxyz\n"
        "begin 644 x.bin\n" + xx,
        "Subject: x\n\nsection 1/2 of file s.zip  < uuencode >\n\nbegin 644 s.zip\n" + uu,
        "Subject: x\n\nALLFIX_MSG_ID: 1-2\nALLFIX_MSG_FLAGS: 401\nALLFIX_FILE_NAME: f\nALLFIX_FILE_PART_BEGIN: 1/1\n" + uu +
        "ALLFIX_FILE_PART_END\nALLFIX_MSG_PART_BEGIN\n" + uu + "ALLFIX_MSG_PART_END\n",
        "Content-Type: message/partial; id=\"abc\"; number=1; total=2\n\nSubject: inner\n\nbody\n",
        "Content-Type: application/octet-stream; name*0*=utf-8''%E2%82; name*1*=%AC.bin\n"
        "Content-Transfer-Encoding: x-uue\n\nbegin 644 q\n" + uu,
        "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nfreq =\nFILES=3D\nhelp\n",
    };
}

TEST_F(DecodeHome, FuzzParseMimeBody) {
    Mutator m(52);
    std::vector<std::string> seeds = corpus();
    // With eight seeds, 600 rounds start from each of them 75 times.
    for (int i = 0; i < 600; i++) {
        std::string mail = m.mutate(seeds[size_t(i) % seeds.size()]);
        MailDecodeState s = state();
        s.run_flags = uint8_t(m.rng());
        s.run_flags &= uint8_t(~(RUN_FREQ_COMMANDS | RUN_TAVFIX)); // no queue behind the fuzzing
        // The mask lets through random settings of these four flags only.
        s.gateway_flags = uint8_t(m.rng() & (GATE_MODE | GATE_GATEWAY | GATE_PARTIAL_EMBEDDED | GATE_SKIP_FROM));
        std::string text = parse(mail, s);
        // The text holds the mail's lines and short notes, never more than a few times the mail.
        ASSERT_LE(text.size(), mail.size() * 2 + 4096) << i;
        size_t stored = 0;
        for (const auto& [name, content] : received()) {
            ASSERT_NE(name[0], '.');
            stored += content.size();
        }
        // Base64 and uuencoding spend four characters on three bytes, so decoded files are smaller
        // than their text; the factor of two leaves room above that.
        ASSERT_LE(stored, 2 * mail.size()) << i;
        // The inbound is emptied after each round, so the stored total belongs to a single mail.
        std::filesystem::remove_all(inbound);
        std::filesystem::create_directories(inbound);
    }
}

} // namespace
