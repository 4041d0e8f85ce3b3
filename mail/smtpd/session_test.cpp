// The SMTP server session command by command on the in-memory pair: the pairs it writes byte for byte,
// the states and their refusals, relaying, AUTH, VRFY and EXPN, the text's end and its bounds, and the
// hostile inputs (smuggled ends, long lines, control bytes).
#include "mail/smtpd/smtpd_test_util.h"

#include "core/crypto/md5.h"
#include "mail/mime/codecs.h"

#include <chrono>

namespace {

// The first octet sits in the top byte, so 0x0A is the 10. The blocking list test reverses the
// octets of the other address to get the name it expects to be asked.
const uint32_t TRUSTED = 0x0A010203; // 10.1.2.3, matched by the pattern "10.1.*"
const uint32_t STRANGER = 0xC0000207; // 192.0.2.7

// The buffer has room to spare: the 7 bytes of "alicepw" get 7 / 3 * 4 + 8 = 16 places for 12
// characters. Because it starts zero-filled, strlen finds the end of the encoded text.
std::string b64(const std::string& text) {
    std::string out(text.size() / 3 * 4 + 8, 0);
    base64_encode(text.data(), text.size(), out.data());
    out.resize(strlen(out.c_str()));
    return out;
}

// The decoder moves both pointers it is handed, so the length comes from how far the write pointer
// went and not from a search for a NUL in the decoded bytes.
std::string unb64(const std::string& text) {
    std::string copy = text;
    std::vector<uint8_t> out(text.size() + 3);
    const char* cursor = copy.c_str();
    uint8_t* write = out.data();
    base64_decode(&cursor, &write);
    return std::string(reinterpret_cast<char*>(out.data()), size_t(write - out.data()));
}

// The only pair of the spool: its text and its envelope; both empty when there is not exactly one.
struct Pair {
    std::string msg, dlv;
};
// A pair is found by its .dlv file, and the text is then looked up under the same id with .msg. A
// name that is nothing but ".dlv" does not count.
Pair only_pair(const std::map<std::string, std::string>& files) {
    Pair p;
    int pairs = 0;
    for (const auto& [name, bytes] : files) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".dlv") {
            pairs++;
            p.dlv = bytes;
            auto msg = files.find(name.substr(0, name.size() - 4) + ".msg");
            if (msg != files.end()) p.msg = msg->second;
        }
    }
    // Demanding two files in all means that a stray .env or .sts beside a finished pair also
    // yields an empty Pair, which makes the caller's comparison fail.
    return pairs == 1 && files.size() == 2 ? p : Pair{};
}

// The first two lines of the trace header, shared by the rows below. The third line is left to
// each row because its "for" clause depends on the number of recipients.
const char* const RECEIVED_ONE = "Received: from mail.trusted.test ([10.1.2.3] \"EHLO client.test\")\r\n"
                                 "  by example.org (Corvane 2.26 Win32)\r\n";

// ---- spool pairs byte for byte

TEST_F(SmtpdTest, PairsAsTheyStandOnDisk) {
    // The PTR and the A record have to agree, since a reverse name that does not lead back to the
    // client is not used.
    fake_ptr()[TRUSTED] = {"mail.trusted.test"};
    fake_a()["mail.trusted.test"] = {TRUSTED};
    // Or-ed into the present options, so bits already set stay on.
    settings->record.set_options(settings->record.options() | 0x08); // the reverse look-up
    // The rows differ in what reaches the disk. One recipient is named in the header without its
    // source route, while two recipients leave the "for" clause out. The envelope has the sender
    // on its first line, empty for "<>", and then one recipient a line with the route kept.
    struct Row {
        const char* what;
        std::vector<std::string> envelope; // MAIL FROM argument, then the RCPT TO arguments
        // Has to end in CR LF, because the "." is appended straight to it and must stand on a line
        // of its own.
        std::string text;                  // as sent, before the final "."
        std::string msg, dlv;
    } rows[] = {
        {.what = "one recipient",
         .envelope = {"<bob@remote.test>", "<alice@example.org>"},
         .text = "Subject: hi\r\n\r\nHello.\r\n",
         .msg = std::string(RECEIVED_ONE) + "  for alice@example.org; Sat, 19 Dec 2026 14:00:00 +0000\r\n"
                                            "Subject: hi\r\n\r\nHello.\r\n",
         .dlv = "bob@remote.test\nalice@example.org\n"},
        {.what = "two recipients",
         .envelope = {"<bob@remote.test>", "<alice@example.org>", "<postmaster@other.example>"},
         .text = "x\r\n",
         .msg = std::string(RECEIVED_ONE) + "  ; Sat, 19 Dec 2026 14:00:00 +0000\r\nx\r\n",
         .dlv = "bob@remote.test\nalice@example.org\npostmaster@other.example\n"},
        {.what = "a null sender",
         .envelope = {"<>", "<alice@example.org>"},
         .text = "bounce\r\n",
         .msg = std::string(RECEIVED_ONE) + "  for alice@example.org; Sat, 19 Dec 2026 14:00:00 +0000\r\nbounce\r\n",
         .dlv = "\nalice@example.org\n"},
        {.what = "a source-routed recipient keeps its route in the envelope",
         .envelope = {"<bob@remote.test>", "<@hop1.test,@hop2.test:alice@example.org>"},
         .text = "x\r\n",
         .msg = std::string(RECEIVED_ONE) + "  for alice@example.org; Sat, 19 Dec 2026 14:00:00 +0000\r\nx\r\n",
         .dlv = "bob@remote.test\n@hop1.test,@hop2.test:alice@example.org\n"},
        {.what = "a text line of two dots stays stuffed",
         .envelope = {"<bob@remote.test>", "<alice@example.org>"},
         .text = "..\r\n...x\r\n",
         .msg = std::string(RECEIVED_ONE) + "  for alice@example.org; Sat, 19 Dec 2026 14:00:00 +0000\r\n..\r\n...x\r\n",
         .dlv = "bob@remote.test\nalice@example.org\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The spool is emptied before each row, since only_pair gives nothing once the pair of an
        // earlier row is still there.
        std::filesystem::remove_all(spool());
        mkdir(spool().c_str(), 0700);
        ASSERT_EQ(start(TRUSTED).substr(0, 4), "220 ");
        EXPECT_EQ(code("EHLO client.test"), "250");
        EXPECT_EQ(code("MAIL FROM:" + row.envelope[0]), "250");
        // Starts at 1, as element 0 is the sender.
        for (size_t i = 1; i < row.envelope.size(); i++)
            EXPECT_EQ(code("RCPT TO:" + row.envelope[i]), "250");
        EXPECT_EQ(code("DATA"), "354");
        EXPECT_EQ(say(row.text + "."), "250 Message accepted for delivery");
        EXPECT_EQ(code("QUIT"), "221");
        finish();
        Pair p = only_pair(spool_files());
        EXPECT_EQ(p.msg, row.msg);
        EXPECT_EQ(p.dlv, row.dlv);
    }
}

// Covers the two ways a pair stays unfinished: the client leaves in the middle of the text, or the
// server dies and leaves files behind. Until the text is complete the envelope must not carry the
// .dlv ending, which is what marks a pair as finished.
TEST_F(SmtpdTest, UnfinishedPairsNeverLookFinished) {
    start(TRUSTED);
    say("HELO c");
    say("MAIL FROM:<bob@remote.test>");
    say("RCPT TO:<alice@example.org>");
    say("DATA");
    // Sent without waiting, since the server has nothing to answer until the final dot.
    send("half of a text\r\n");
    for (const auto& [name, bytes] : spool_files())
        EXPECT_EQ(name.find(".dlv"), std::string::npos) << name << ": a pair in progress has no envelope yet";
    // The two files are the text and the envelope under its provisional name.
    EXPECT_EQ(spool_files().size(), 2u);
    finish(); // the client went away before its "."
    EXPECT_TRUE(spool_files().empty());
    // What a killed server left is removed at the next start, finished pairs kept.
    write_text(spool() + "1f.env", "a\nb\n");
    write_text(spool() + "1f.msg", "cut");
    write_text(spool() + "20.dlv", "a\nb\n");
    write_text(spool() + "20.msg", "whole\r\n");
    // The result is 1 although both 1f.env and 1f.msg go, so it is not a count of deleted files.
    EXPECT_EQ(spool_remove_unfinished(spool().c_str()), 1);
    EXPECT_EQ(spool_files(), (std::map<std::string, std::string>{{"20.dlv", "a\nb\n"}, {"20.msg", "whole\r\n"}}));
}

// ---- states and replies

TEST_F(SmtpdTest, CommandsInEachState) {
    // The steps run in one session and build on each other, so their order matters: a step moved
    // or removed can change the state the later ones expect. Before a greeting even an unknown
    // word gets 503, and after it an unknown word gets 500.
    struct Step {
        const char* line;
        // Compared as a prefix, so a row can check the bare code or go on into the wording.
        const char* reply; // its beginning
    } steps[] = {
        {"MAIL FROM:<a@b.test>", "503"}, {"NOOP", "503"},        {"FOO", "503"},   {"HELO", "501"},
        {"HELOX there", "503"},          {"HELO there", "250 example.org Hello there"},
        {"HELO again", "503"},           {"EHLO again", "503"},  {"NOOPS", "500"}, {"noop", "250"},
        {"HELP", "214-"},                {"RCPT TO:<alice@example.org>", "503"},   {"DATA", "503"},
        {"MAIL FROM:", "501"},           {"MAIL FROM:bob@remote.test", "501"},     {"MAIL FROM:<nobody>", "501"},
        {"MAIL FROM:<x@spam.test>", "550"},  {"MAIL FROM:<nouser@example.org>", "553"},
        {"mail from: <bob@remote.test> BODY=8BITMIME", "250 Sender <bob@remote.test> OK"},
        {"DATA", "503"},                 {"RCPT TO:", "501"},    {"RCPT TO:<>", "501"},
        {"RCPT TO:<blocked@example.org>", "550 Recipient refused"},
        {"RCPT TO:<nouser@example.org>", "550 No such user <nouser@example.org>"},
        {"RCPT TO:<alice@example.org>", "250 Recipient <alice@example.org> OK"},
        {"AUTH LOGIN", "503"},           {"VRFY <alice@example.org>", "502"},
        {"RSET", "250"},                 {"RCPT TO:<alice@example.org>", "503"},
        {"QUIT", "221 example.org"},
    };
    // With an address outside the trusted pattern, the accepted recipient is accepted for being
    // local and not through a relay permission.
    start(STRANGER);
    for (const Step& s : steps)
        EXPECT_EQ(say(s.line).substr(0, strlen(s.reply)), s.reply) << s.line;
    finish();
    EXPECT_TRUE(spool_files().empty()) << "RSET removed the envelope";
}

TEST_F(SmtpdTest, ASecondMailFromStartsANewPairAndDropsTheFirst) {
    start(TRUSTED);
    say("EHLO c");
    say("MAIL FROM:<one@remote.test>");
    say("RCPT TO:<alice@example.org>");
    auto first = spool_files();
    // At this stage the spool holds one file, the envelope; the text file joins it with DATA.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(code("MAIL FROM:<two@remote.test>"), "250");
    auto second = spool_files();
    // Still one file, so the first envelope was removed when the second transaction began and not
    // at the end of the session.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first.begin()->first, second.begin()->first) << "a new id";
    EXPECT_EQ(code("DATA"), "503") << "the new transaction has no recipient yet";
    say("RCPT TO:<alice@example.org>");
    say("DATA");
    // A dot straight after DATA is an empty text, which is accepted and still makes a pair.
    EXPECT_EQ(code("."), "250");
    finish();
    EXPECT_EQ(only_pair(spool_files()).dlv, "two@remote.test\nalice@example.org\n");
}

// Calls the decision directly, without a session. A match on either the address or one of the
// names is enough: the trusted address passes RELAY_MATCHING with no names at all, and the other
// address passes it through "a.trusted.test". RELAY_UNMATCHED turns the same test round.
TEST_F(SmtpdTest, RelayDecisionByModeAndPattern) {
    struct Row {
        uint8_t mode;
        std::vector<std::string> names;
        uint32_t address;
        bool permitted;
    } rows[] = {
        {.mode = RELAY_NOBODY, .names = {"a.trusted.test"}, .address = TRUSTED, .permitted = false},
        {.mode = RELAY_MATCHING, .names = {}, .address = TRUSTED, .permitted = true},
        {.mode = RELAY_MATCHING, .names = {"a.trusted.test"}, .address = STRANGER, .permitted = true},
        {.mode = RELAY_MATCHING, .names = {"a.other.test"}, .address = STRANGER, .permitted = false},
        {.mode = RELAY_UNMATCHED, .names = {}, .address = TRUSTED, .permitted = false},
        {.mode = RELAY_UNMATCHED, .names = {"x.other.test"}, .address = STRANGER, .permitted = true},
        {.mode = RELAY_EVERYBODY, .names = {}, .address = STRANGER, .permitted = true},
    };
    for (const Row& r : rows) {
        settings->record.set_relay_permission(r.mode);
        EXPECT_EQ(smtpd_relay_permitted(*settings, r.names, r.address), r.permitted)
            << int(r.mode) << " " << (r.names.empty() ? "" : r.names[0]) << " " << r.address;
    }
}

TEST_F(SmtpdTest, OnlyForwardConfirmedNamesCount) {
    // The PTR zone's owner claims a trusted name that does not point back at the client.
    fake_ptr()[STRANGER] = {"evil.trusted.test", "real.other.test"};
    fake_a()["evil.trusted.test"] = {0x01020304};
    fake_a()["real.other.test"] = {STRANGER};
    start(STRANGER);
    say("HELO c");
    say("MAIL FROM:<bob@remote.test>");
    EXPECT_EQ(say("RCPT TO:<someone@remote.test>"), "550 Relaying to <someone@remote.test> denied");
    // Read after the RCPT TO reply, when the names have been looked up. The confirmed one is kept
    // even though it earns no relay permission.
    EXPECT_EQ(session.host_names, std::vector<std::string>{"real.other.test"});
    finish();
    // The A record is the one thing changed for the second session, so the change from 550 to 250
    // comes from the forward check.
    fake_a()["evil.trusted.test"] = {STRANGER};
    start(STRANGER);
    say("HELO c");
    say("MAIL FROM:<bob@remote.test>");
    EXPECT_EQ(code("RCPT TO:<someone@remote.test>"), "250");
}

TEST_F(SmtpdTest, RecipientsByClassRelayAndAuthentication) {
    // The option rows show how the two conditions combine. With 0x10 an unknown client is told to
    // authenticate, but a permitted address relays without it. With 0x20 a login alone is not
    // enough, and the same user gets 550 from one address and 250 from the other.
    struct Row {
        const char* what;
        uint32_t address;
        uint8_t options; // of byte 937: 0x10 relaying needs AUTH, 0x20 AUTH still needs the permission
        bool authenticate;
        const char* recipient;
        const char* reply;
    } rows[] = {
        {"local user from anyone", STRANGER, 0, false, "alice@example.org", "250"},
        {"alias", STRANGER, 0, false, "pm@example.org", "250"},
        {"forward", STRANGER, 0, false, "fwd@example.org", "250"},
        {"list", STRANGER, 0, false, "team@example.org", "250"},
        {"no domain is local", STRANGER, 0, false, "alice", "250"},
        {"relay refused", STRANGER, 0, false, "x@remote.test", "550 Relaying to <x@remote.test> denied"},
        {"relay pattern without its bit", STRANGER, 0, false, "x@relay.test", "550"},
        {"relay pattern with its bit", STRANGER, 0, false, "x@any.test", "250"},
        {"AUTH asked for", STRANGER, 0x10, false, "x@remote.test", "530"},
        {"a permitted client relays even so", TRUSTED, 0x10, false, "x@remote.test", "250"},
        {"authenticated relays", STRANGER, 0, true, "x@remote.test", "250"},
        {"authenticated but not permitted", STRANGER, 0x20, true, "x@remote.test", "550 Relaying denied to this user"},
        {"authenticated and permitted", TRUSTED, 0x20, true, "x@remote.test", "250"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Assigned whole and not or-ed, so a bit from the row before does not carry over.
        settings->record.set_options(r.options);
        start(r.address);
        say("EHLO c");
        // The login has to come before MAIL FROM, because AUTH inside a transaction is answered
        // with 503.
        if (r.authenticate) {
            ASSERT_EQ(code("AUTH LOGIN"), "334");
            ASSERT_EQ(code(b64("alice")), "334");
            ASSERT_EQ(code(b64("alicepw")), "235");
        }
        say("MAIL FROM:<bob@remote.test>");
        std::string got = say(std::string("RCPT TO:<") + r.recipient + ">");
        EXPECT_EQ(got.substr(0, strlen(r.reply)), r.reply);
        finish();
    }
}

// The same address is repeated on purpose: duplicates are not merged, so each one counts towards
// the bound and gets its own envelope line.
TEST_F(SmtpdTest, RecipientBoundOfATransaction) {
    start(TRUSTED);
    say("HELO c");
    say("MAIL FROM:<bob@remote.test>");
    for (uint32_t i = 0; i < SMTPD_MAX_RECIPIENTS; i++)
        ASSERT_EQ(code("RCPT TO:<alice@example.org>"), "250") << i;
    EXPECT_EQ(code("RCPT TO:<alice@example.org>"), "452");
    EXPECT_EQ(code("DATA"), "354") << "the transaction goes on with the recipients it has";
    EXPECT_EQ(code("."), "250");
    finish();
    Pair p = only_pair(spool_files());
    // One line for the sender and one for each recipient: 100 + 1 = 101. The refused recipient
    // adds none.
    EXPECT_EQ(std::count(p.dlv.begin(), p.dlv.end(), '\n'), long(SMTPD_MAX_RECIPIENTS) + 1);
    EXPECT_NE(read_text(log_path()).find("over 100 recipients"), std::string::npos);
}

// Each command has its own option bit, and without it the reply is 502 whatever the argument. For
// an address elsewhere the VRFY answer follows the relay permission: 252 for the client that may
// relay, 550 for the other.
TEST_F(SmtpdTest, VerifyAndExpand) {
    struct Row {
        uint8_t options; // 0x02 VRFY, 0x04 EXPN
        uint32_t address;
        const char* line;
        const char* reply;
    } rows[] = {
        {0, TRUSTED, "VRFY <alice@example.org>", "502"},
        {0x02, TRUSTED, "VRFY", "501"},
        {0x02, TRUSTED, "VRFY alice", "250 Full alice <alice@example.org>"},
        {0x02, TRUSTED, "VRFY <alice", "501"},
        {0x02, TRUSTED, "VRFY alice bob", "501"},
        {0x02, TRUSTED, "VRFY <alice@example.org>", "250 Full alice <alice@example.org>"},
        {0x02, TRUSTED, "VRFY <nouser@example.org>", "550 No such user"},
        {0x02, TRUSTED, "VRFY <listserv@example.org>", "250 List server <listserv@example.org>"},
        {0x02, TRUSTED, "VRFY <x@remote.test>", "252"},
        {0x02, STRANGER, "VRFY <x@remote.test>", "550 Not verified"},
        {0x02, TRUSTED, "EXPN <team@example.org>", "502"},
        {0x04, TRUSTED, "EXPN <team@example.org>", "250-a@x.test\n250 b@y.test"},
        {0x04, TRUSTED, "EXPN <alice@example.org>", "250 Full alice <alice@example.org>"},
        {0x04, TRUSTED, "EXPN <x@remote.test>", "550 Cannot expand"},
    };
    for (const Row& r : rows) {
        settings->record.set_options(r.options);
        start(r.address);
        say("HELO c");
        // A reply of several lines comes back as one string joined by a bare line feed, which is
        // why the expected text for the list has a "\n" between its two lines.
        std::string got = say(r.line);
        EXPECT_EQ(got.substr(0, strlen(r.reply)), r.reply) << r.line;
        finish();
    }
}

// ---- AUTH

TEST_F(SmtpdTest, AuthCramMd5AndLogin) {
    // Plays the client's side of CRAM-MD5. It decodes the challenge, computes the HMAC with the
    // password as key and the challenge as data, and sends back the user name, a space and the hex
    // digest, encoded as one line.
    auto cram = [&](const std::string& user, const std::string& password, bool upper = false) {
        std::string challenge = say("AUTH CRAM-MD5");
        EXPECT_EQ(challenge.substr(0, 4), "334 ");
        // The first four characters are the code and its space, and the base64 text starts after
        // them.
        std::string plain = unb64(challenge.substr(4));
        EXPECT_EQ(plain.front(), '<');
        EXPECT_NE(plain.find("@example.org>"), std::string::npos);
        // 32 hex digits and the closing NUL.
        char hex[33];
        hmac_md5_hex(plain.data(), plain.size(), password.data(), password.size(), hex);
        std::string digest = hex;
        // Changes the digest alone; the user name keeps its case.
        if (upper)
            for (char& c : digest)
                c = char(toupper(c));
        return say(b64(user + " " + digest));
    };
    // The wrong LOGIN password differs from the right one by a trailing space, so the server must
    // not trim what it decodes. An unknown user, a disabled mailbox and a name that is no mailbox
    // get the same 535 as a wrong password.
    struct Row {
        const char* what;
        int mechanism; // 0 CRAM-MD5, 1 LOGIN in steps, 2 LOGIN with the user name on the command
        const char* user;
        const char* password;
        const char* reply;
    } rows[] = {
        {"CRAM-MD5 right", 0, "alice", "alicepw", "235"},
        {"CRAM-MD5 wrong", 0, "alice", "nope", "535"},
        {"CRAM-MD5 unknown user", 0, "nobody", "", "535"},
        {"CRAM-MD5 switched off", 0, "off", "offpw", "535"},
        {"LOGIN right", 1, "alice", "alicepw", "235"},
        {"LOGIN wrong", 1, "alice", "alicepw ", "535"},
        {"LOGIN switched off", 1, "off", "offpw", "535"},
        {"LOGIN not a mailbox", 1, "team", "", "535"},
        {"LOGIN initial response", 2, "postmaster", "secret", "235"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        start(STRANGER);
        say("EHLO c");
        std::string got;
        if (r.mechanism == 0) {
            got = cram(r.user, r.password);
        } else {
            if (r.mechanism == 1) {
                // The prompts are base64 too, so they are decoded before they are compared.
                EXPECT_EQ(unb64(say("AUTH LOGIN").substr(4)), "Username:");
                EXPECT_EQ(unb64(say(b64(r.user)).substr(4)), "Password:");
            } else {
                // With the user name already on the command, the server skips its first prompt and
                // asks for the password at once.
                EXPECT_EQ(unb64(say("AUTH LOGIN " + b64(r.user)).substr(4)), "Password:");
            }
            got = say(b64(r.password));
        }
        EXPECT_EQ(got.substr(0, 3), r.reply);
        // A session authenticates once; a second attempt is refused before a new exchange begins.
        if (got.substr(0, 3) == "235") {
            EXPECT_EQ(code("AUTH LOGIN"), "503") << "already authenticated";
        }
        finish();
    }
    start(STRANGER);
    say("EHLO c");
    EXPECT_EQ(cram("alice", "alicepw", true).substr(0, 3), "235") << "the digest's case does not matter";
    finish();
    std::string log = read_text(log_path());
    // The LOGIN rows are the ones that put the encoded password on the wire, so they are what this
    // search relies on. CRAM-MD5 sends a digest instead.
    EXPECT_EQ(log.find(b64("alicepw")), std::string::npos) << "AUTH lines are never logged";
    // The command and its mechanism do reach the log; the next check shows that an initial
    // response behind them does not.
    EXPECT_NE(log.find("AUTH LOGIN"), std::string::npos);
    EXPECT_EQ(log.find("AUTH LOGIN " + b64("postmaster")), std::string::npos);
}

// Three different failures add up to the limit: a cancelled exchange, a line that is not base64
// and a wrong password. The third is answered with 421 in place of the usual 535.
TEST_F(SmtpdTest, AuthFailuresEndTheSessionAtTheThird) {
    options.auth_failure_delay_ms = 300;
    start(STRANGER);
    say("EHLO c");
    // An unsupported mechanism is not counted. If it were, the bad base64 below would be the third
    // failure and get 421, not 501.
    EXPECT_EQ(code("AUTH PLAIN"), "504");
    EXPECT_EQ(code("AUTH LOGIN"), "334");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(code("*"), "535") << "a cancelled exchange is a failure";
    // The bound is 50 ms under the configured 300, which leaves room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250)) << "each failure waits";
    EXPECT_EQ(code("AUTH LOGIN"), "334");
    EXPECT_EQ(code("not base64!"), "501");
    EXPECT_EQ(code("AUTH LOGIN"), "334");
    EXPECT_EQ(code(b64("alice")), "334");
    EXPECT_EQ(code(b64("wrong")), "421");
    // An empty reply stands for the end of the connection.
    EXPECT_EQ(reply(), "") << "closed";
}

// ---- the text and its end

TEST_F(SmtpdTest, OnlyCrLfDotCrLfEndsTheText) {
    start(TRUSTED);
    say("HELO c");
    say("MAIL FROM:<bob@remote.test>");
    say("RCPT TO:<alice@example.org>");
    say("DATA");
    // Smuggling tries: a bare LF before or after the dot, then commands that would make a second mail.
    send("one\n.\nMAIL FROM:<evil@remote.test>\r\n"
         "two\r\n.\nRCPT TO:<victim@remote.test>\r\n"
         "three\n.\r\nDATA\r\n"
         "lf\nand\x80" "8bit\r\n"
         ".\r\n");
    // This single reply answers the whole block. None of the three dots ended the text, as each
    // has a bare line feed on at least one side.
    EXPECT_EQ(reply(), "250 Message accepted for delivery");
    EXPECT_EQ(code("NOOP"), "250") << "nothing more came";
    finish();
    Pair p = only_pair(spool_files());
    // Skips the trace header, whose last line ends in "+0000" and CR LF: 5 + 2 = 7 characters.
    std::string body = p.msg.substr(p.msg.find("+0000\r\n") + 7);
    // Bare line feeds are stored as CR LF, which would turn the lone dots into real end marks.
    // They are therefore stored as "..", so a later reader of the file does not stop there. The
    // literal is split after \x80 because the hex escape would otherwise swallow the 8.
    EXPECT_EQ(body, "one\r\n..\r\nMAIL FROM:<evil@remote.test>\r\n"
                    "two\r\n..\r\nRCPT TO:<victim@remote.test>\r\n"
                    "three\r\n..\r\nDATA\r\n"
                    "lf\r\nand\x80" "8bit\r\n");
    EXPECT_EQ(p.dlv, "bob@remote.test\nalice@example.org\n");
}

TEST_F(SmtpdTest, LongLinesWholeAndPipelinedCommandsAfterTheText) {
    start(TRUSTED);
    say("HELO c");
    say("MAIL FROM:<bob@remote.test>");
    say("RCPT TO:<alice@example.org>");
    say("DATA");
    // A 511-character line that merely begins with a dot.
    std::string dots(511, 'x');
    dots[0] = '.'; // a piece of a long line that is a "." must not end anything
    // The second line is 511 characters and then a dot, so a reader that takes 511 at a time sees
    // the dot as a piece by itself. It must remember that the line had already begun.
    std::string long_line = std::string(5000, 'a') + "\r\n" + std::string(511, 'b') + "." + "\r\n" + dots + "\r\n" +
                            std::string(200000, 'c') + "\r\n";
    // Sent in one go, so the second mail's commands are already waiting when the first text ends.
    // Input read beyond the end mark must be kept for the command reader.
    send(long_line + ".\r\nMAIL FROM:<second@remote.test>\r\nRCPT TO:<alice@example.org>\r\nDATA\r\nsecond\r\n.\r\nQUIT\r\n");
    // The replies in order are: first text accepted, MAIL FROM, RCPT TO, DATA (354), second text
    // accepted, QUIT (221).
    EXPECT_EQ(reply().substr(0, 3), "250");
    EXPECT_EQ(reply().substr(0, 3), "250");
    EXPECT_EQ(reply().substr(0, 3), "250");
    EXPECT_EQ(reply().substr(0, 3), "354");
    EXPECT_EQ(reply().substr(0, 3), "250");
    EXPECT_EQ(reply().substr(0, 3), "221");
    finish();
    int pairs = 0;
    for (const auto& [name, bytes] : spool_files()) {
        if (name.find(".msg") == std::string::npos) continue;
        pairs++;
        std::string body = bytes.substr(bytes.find("+0000\r\n") + 7);
        // The files come sorted by name, so either body may turn up first. Comparing inside
        // EXPECT_TRUE makes a failure print the size and not some 200,000 characters.
        EXPECT_TRUE(body == long_line || body == "second\r\n") << body.size();
    }
    EXPECT_EQ(pairs, 2);
}

TEST_F(SmtpdTest, TextOverTheBoundIsRefusedAndGone) {
    options.max_text = 1000;
    start(TRUSTED);
    say("HELO c");
    say("MAIL FROM:<bob@remote.test>");
    say("RCPT TO:<alice@example.org>");
    say("DATA");
    // Each line is 602 bytes with its line end, so the first fits into 1000 and the second brings
    // the total to 1204. No reply is expected before the dot, as the rest of the text still has to
    // be read and dropped.
    send(std::string(600, 'x') + "\r\n" + std::string(600, 'y') + "\r\n");
    EXPECT_EQ(say("."), "552 Message too big");
    // Checked before finish, so the files are gone by the time the refusal is sent and not merely
    // at the session's end.
    EXPECT_TRUE(spool_files().empty());
    EXPECT_EQ(code("MAIL FROM:<bob@remote.test>"), "250") << "the session goes on";
    finish();
    EXPECT_NE(read_text(log_path()).find("over 1000 bytes"), std::string::npos);
}

TEST_F(SmtpdTest, OverlongAndControlCommandLines) {
    start(TRUSTED);
    say("HELO c");
    // 11 + 600 + 13 = 624 characters, over the 510 that a command line may have.
    std::string over = "MAIL FROM:<" + std::string(600, 'a') + "@remote.test>";
    EXPECT_EQ(code(over), "500");
    EXPECT_EQ(code("RCPT TO:<alice@example.org>"), "503") << "the tail did not run as a command";
    // The line gets one reply however long it is. If the tail ran as RSET, its 250 would be read
    // by the next check, which expects 500.
    std::string huge = "NOOP " + std::string(100000, 'z') + "RSET";
    EXPECT_EQ(code(huge), "500");
    // The length is given because a string built from the literal alone would stop at the NUL.
    EXPECT_EQ(code(std::string("NOOP\0x", 6)), "500") << "a NUL in a command";
    EXPECT_EQ(code("NOOP\rRSET"), "500") << "a CR inside a command";
    // 4 + 506 = 510, the longest line still accepted, with the line end not counted.
    EXPECT_EQ(code(std::string("HELP") + std::string(506, ' ')), "214") << "510 characters are allowed";
    EXPECT_EQ(code("MAIL FROM:<b\xe9@remote.test>"), "250") << "8-bit bytes in a command are data";
}

// ---- limits, time-outs, the end

TEST_F(SmtpdTest, SessionLimitAdmitsTheConfiguredNumber) {
    // 5 is the last number let in and 6 the first refused, so a comparison that is off by one
    // fails one of the two checks.
    EXPECT_EQ(start(TRUSTED, 5).substr(0, 4), "220 ");
    finish();
    EXPECT_EQ(start(TRUSTED, 6), "421 Too many sessions, try again later");
    EXPECT_EQ(reply(), "");
}

TEST_F(SmtpdTest, IdleClientIsEndedAndAStopEndsTheSession) {
    options.idle_seconds = 1;
    start(TRUSTED);
    auto t0 = std::chrono::steady_clock::now();
    // The client sends nothing after the greeting, so the 421 comes unasked.
    EXPECT_EQ(reply().substr(0, 3), "421");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(reply(), "");
    finish();
    // Back to 0, so the 421 expected further down comes from the stop and not from the idle limit.
    options.idle_seconds = 0;
    start(TRUSTED);
    say("HELO c");
    say("MAIL FROM:<bob@remote.test>");
    say("RCPT TO:<alice@example.org>");
    say("DATA");
    send("text\r\n");
    // Tells the server to stop while it waits for more text. The session has to notice this
    // without any input from the client.
    state_byte = 1;
    EXPECT_EQ(reply(), "421 Server shutting down");
    finish();
    EXPECT_TRUE(spool_files().empty()) << "the unfinished pair is gone";
}

// ---- DNS: the sender's domain and the blocking list

TEST_F(SmtpdTest, SenderDomainAndBlockingList) {
    // Has to be off here, because with the smart host alone the sender's domain is not looked up,
    // as the end of the test shows.
    settings->record.set_smart_host_only(0);
    settings->record.set_check_sender_domain(1);
    settings->record.set_dnsbl_check(1);
    settings->record.set_dnsbl_zone("bl.test");
    // The first member is the result of the look-up: 0 is an answer, even with no records, and
    // 0xFF a failure. A domain without an MX passes on its A record and one with neither gets 553,
    // but a failed look-up lets the sender through, since it does not prove the domain absent.
    fake_dns()[{"mx.test", DNS_TYPE_MX}] = FakeZone{0, {{DNS_TYPE_MX, 0, "mail.mx.test"}}};
    fake_dns()[{"aonly.test", DNS_TYPE_MX}] = FakeZone{0, {}};
    fake_dns()[{"aonly.test", DNS_TYPE_A}] = FakeZone{0, {{DNS_TYPE_A, 0x01020304, ""}}};
    fake_dns()[{"none.test", DNS_TYPE_MX}] = FakeZone{0, {}};
    fake_dns()[{"none.test", DNS_TYPE_A}] = FakeZone{0, {}};
    fake_dns()[{"down.test", DNS_TYPE_MX}] = FakeZone{0xFF, {}};
    fake_dns()[{"7.2.0.192.bl.test", DNS_TYPE_A}] = FakeZone{0, {{DNS_TYPE_A, 0x7F000002, ""}}};
    struct Row {
        const char* sender;
        const char* reply;
    } rows[] = {
        {"<a@mx.test>", "250"},      {"<a@aonly.test>", "250"},   {"<a@none.test>", "553"},
        {"<a@missing.test>", "553"}, {"<a@down.test>", "250"},    {"<>", "250"},
        {"<alice@example.org>", "250"},
    };
    // This client's own reversed name has no entry in the zone, so the replies depend on the
    // senders alone. The rows share one session, as a new MAIL FROM simply replaces the
    // transaction before it.
    start(TRUSTED);
    say("HELO c");
    for (const Row& r : rows)
        EXPECT_EQ(code(std::string("MAIL FROM:") + r.sender), r.reply) << r.sender;
    finish();
    EXPECT_NE(read_text(log_path()).find("Sender domain of a@none.test cannot be resolved"), std::string::npos);
    // Forgets the questions of the first session, so that front() below is the first one of the
    // next.
    fake_dns_asked().clear();
    start(STRANGER);
    say("HELO c");
    EXPECT_EQ(say("MAIL FROM:<a@mx.test>"), "554 Your address is on a blocking list");
    // Server, name and record type, where 1 is an A record. The blocking list is asked before the
    // sender's domain.
    EXPECT_EQ(fake_dns_asked().front(), "ns1.test 7.2.0.192.bl.test 1");
    finish();
    settings->record.set_smart_host_only(1); // no look-ups of the sender with the smart host alone
    start(TRUSTED);
    say("HELO c");
    // The same sender got 553 above, so the setting makes the difference.
    EXPECT_EQ(code("MAIL FROM:<a@none.test>"), "250");
}

// ---- ids, paths, the log

TEST_F(SmtpdTest, IdsPathsAndAddressHelpers) {
    uint32_t id = spool_unique_id(spool().c_str());
    EXPECT_NE(id, 0u);
    char name[16];
    // Ids are written as plain hex without padding, so 0xab gives "ab".
    snprintf(name, sizeof name, "%x.env", id);
    write_text(spool() + name, "");
    snprintf(name, sizeof name, "%x.sts", id + 1);
    write_text(spool() + name, "");
    snprintf(name, sizeof name, "%x.msg", id + 2);
    write_text(spool() + name, "");
    snprintf(name, sizeof name, "r%x.dlv", id + 3);
    write_text(spool() + name, "");
    // The files written above take id, id + 1 and id + 2 through three different endings. For id +
    // 3 there is just the name with an "r" in front, so that id is still free.
    EXPECT_EQ(spool_unique_id(spool().c_str()), id + 3) << "any file of a pair takes its id; a parked name does not";
    EXPECT_EQ(spool_pair_path("/s", 0xab, "dlv"), "/s/ab.dlv");
    EXPECT_EQ(spool_pair_path("/s/", 0xab, "msg"), "/s/ab.msg");
    // An empty address and no address are different results: "<>" gives an empty string, while a
    // missing bracket on either side gives null. Whatever follows the ">" is cut off, and the
    // route loses the colon that ends it.
    struct Row {
        const char* text;
        const char* stripped; // null: none
        const char* route;
        const char* address;
    } rows[] = {
        {"<a@b>", "a@b", nullptr, "a@b"},
        {"<> SIZE=5", "", nullptr, ""},
        {"<@h1,@h2:a@b>x", "@h1,@h2:a@b", "@h1,@h2", "a@b"},
        {"a@b", nullptr, nullptr, nullptr},
        {"<a@b", nullptr, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        // The helpers take a writable buffer, so the literal is copied first.
        std::string copy = r.text;
        char* s = strip_angle_brackets(copy.data());
        if (!r.stripped) {
            EXPECT_EQ(s, nullptr) << r.text;
            continue;
        }
        ASSERT_NE(s, nullptr) << r.text;
        EXPECT_STREQ(s, r.stripped);
        char *route, *address;
        split_source_route(s, &route, &address);
        EXPECT_STREQ(address, r.address);
        // Without a route the pointer is null, not an empty string.
        if (r.route) {
            EXPECT_STREQ(route, r.route);
        } else {
            EXPECT_EQ(route, nullptr);
        }
    }
}

TEST_F(SmtpdTest, LogLevelsLinesAndLineEnds) {
    // smtp_log takes no settings argument, so the settings have to be put in place before the
    // first line is logged.
    mail_settings_put_smtp(settings);
    // The log shows the low ten bits of the thread id: 5000 would appear as 5000 - 4 * 1024 = 904.
    std::string tid = "(" + std::to_string(gettid() & 0x3FF) + ") ";
    // 0x01 and 0x80 share the '=' mark. In the last row two bits are set, and 0x100 decides over
    // 0x8000.
    struct Row {
        uint32_t level;
        char character;
    } rows[] = {{0x01, '='}, {0x80, '='}, {0x100, '*'}, {0x200, '#'}, {0x400, '>'}, {0x800, '<'},
                {0x1000, '!'}, {0x2000, '%'}, {0x4000, '$'}, {0x8000, ']'}, {0x8100, '*'}};
    std::string want;
    for (const Row& r : rows) {
        smtp_log(r.level, "level %x", r.level);
        char line[80];
        snprintf(line, sizeof line, "%c 14:00:00 %slevel %x\n", r.character, tid.c_str(), r.level);
        want += line;
    }
    // Level 0 writes the text without mark, time or thread id and adds just the line end. The
    // leading line feed is kept.
    smtp_log(0, "\n%s", "plain");
    want += "\nplain\n";
    smtp_log(0x100, "two\r\nlines\n\nhere");
    // At other levels the text is split and each piece gets its own prefix. CR LF counts as one
    // break and the empty line is dropped, so four breaks' worth of characters give three lines.
    want += "* 14:00:00 " + tid + "two\n* 14:00:00 " + tid + "lines\n* 14:00:00 " + tid + "here\n";
    EXPECT_EQ(read_text(log_path()), want);
    // The mask now lets 0x100 through and holds 0x200 back.
    settings->record.set_log_mask(0x100);
    settings->record.set_log_crlf(1);
    // Removes the earlier lines so the file can be compared whole.
    std::filesystem::remove(log_path());
    smtp_log(0x200, "masked out");
    smtp_log(0x100, "kept");
    EXPECT_EQ(read_text(log_path()), "* 14:00:00 " + tid + "kept\r\n");
    settings->record.set_log_file("");
    smtp_log(0, "nowhere");
    EXPECT_FALSE(exists(log_path() + "x"));
}

TEST_F(SmtpdTest, LogTrimmedToItsSize) {
    // The limit is in kilobytes, so 1 means the 1024 bytes checked below. A hundred lines of more
    // than 50 characters come to over 5000.
    settings->record.set_log_trim_kb(1);
    mail_settings_put_smtp(settings);
    for (int i = 0; i < 100; i++)
        smtp_log(0x100, "line %03d of the log, long enough to fill a kilobyte soon", i);
    smtp_log_trim(nullptr);
    std::string log = read_text(log_path());
    EXPECT_LE(log.size(), 1024u);
    // The cut is made at the front: the newest line stays and the oldest goes.
    EXPECT_NE(log.find("line 099"), std::string::npos);
    EXPECT_EQ(log.find("line 000"), std::string::npos);
}

} // namespace
