// Peers: sharutils uuencode, uudeview's uuenview, mpack and Python's email package write the mails;
// the MIME body parser must give back the very bytes they were given.
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_test_util.h"
#include "mail/pickup/classify.h"
#include "mail/pickup/pickup.h"
#include "mailer/packet/packet.h"
#include "tests/interop/peer_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Has outside programs build mails in a scratch directory and checks what the mail parser makes of
// them. The Peers fixture writes data.bin there, a test shells out to an encoder, and the bytes
// that come back through received() are compared with the original. The partial test goes through
// decode_incoming_email instead and follows the joined mail into the queue directory. The last
// test points the global configuration at its own address, lets decode_incoming_email write into
// an open packet and has crashmail toss that packet; the changed globals are put back in TearDown.
const char* const PYTHON = "/usr/bin/python3";

// Gives back the raw status of std::system: 0 only when the shell ran and its last command ended
// with 0, so the tests compare with 0 and nothing else.
int run(const std::string& command) {
    return std::system(command.c_str());
}

struct Peers : DecodeHome {
    // Ends with a slash: file names are appended to it directly, here and in the Python scripts,
    // which get it as sys.argv[1].
    std::string scratch;
    std::string data;
    void SetUp() override {
        DecodeHome::SetUp();
        scratch = home + "/scratch/";
        std::filesystem::create_directories(scratch);
        // The size decides how mpack splits the file further down: 70,000 bytes are 93,336
        // characters in base64, which at 40,000 a part makes three parts.
        data = binary_bytes(70000, 31);
        write_text(scratch + "data.bin", data);
    }
    // Parses a mail and returns the content of the one file in it. With any other number it
    // returns a text such as "(0 files)", so that a failing comparison shows how many came out.
    std::string decoded(const std::string& mail_path) {
        parse(read_text(mail_path));
        auto files = received();
        return files.size() == 1 ? files.begin()->second : "(" + std::to_string(files.size()) + " files)";
    }
};

TEST_F(Peers, SharutilsUuencode) {
    REQUIRE_PEER("uuencode");
    // The blank line ends the header and a line of plain text stands before the encoded block, so
    // the parser has to find the block inside the body. The second data.bin is the name uuencode
    // writes into its begin line, which is checked below.
    ASSERT_EQ(run("cd '" + scratch + "' && (printf 'Subject: x\\n\\nHere it is:\\n'; uuencode data.bin data.bin) > mail"), 0);
    EXPECT_EQ(decoded(scratch + "mail"), data);
    EXPECT_EQ(received().begin()->first, "data.bin");
}

TEST_F(Peers, UudeviewXxencode) {
    REQUIRE_PEER("uuenview");
    ASSERT_EQ(run("cd '" + scratch + "' && (printf 'Subject: x\\n\\n'; uuenview -x data.bin) > mail 2>/dev/null"), 0);
    EXPECT_EQ(decoded(scratch + "mail"), data);
}

TEST_F(Peers, MpackAttachment) {
    REQUIRE_PEER("mpack");
    ASSERT_EQ(run("cd '" + scratch + "' && mpack -s files -o mail data.bin"), 0);
    EXPECT_EQ(decoded(scratch + "mail"), data);
}

TEST_F(Peers, MpackPartialsInReverseOrderComeOutWholeThroughTheStore) {
    REQUIRE_PEER("mpack");
    ASSERT_EQ(run("cd '" + scratch + "' && mpack -s files -m 40000 -o part data.bin"), 0);
    // The loop names exactly three parts. If mpack split the file differently, the set would be
    // incomplete and the checks below would mean nothing, so the test stops here.
    ASSERT_TRUE(exists(scratch + "part.03") && !exists(scratch + "part.04"));
    for (const char* part : {"part.03", "part.02", "part.01"}) {
        std::string path = scratch + part;
        BufferedFile* f = file_open(path.c_str(), "rb");
        IncomingClassification c;
        c.reply_address = "sender@example.com";
        c.from = "Sender";
        c.subject = "files";
        c.headers = read_header_list(f);
        // The headers were read from the same open file, so it is rewound to let the decoder see
        // the mail from its first byte.
        file_seek(f, 0, 0);
        decode_incoming_email(f, &c);
        file_close(f);
        EXPECT_FALSE(c.result & RESULT_KEEP) << part;
        EXPECT_TRUE(received().empty()) << part; // nothing before the whole mail is there
    }
    // The joined mail waits in the queue directory for the next pickup, which decodes it.
    std::string joined;
    for (const auto& e : std::filesystem::directory_iterator(queue_dir))
        if (e.path().extension() == ".in") joined = e.path().string();
    ASSERT_FALSE(joined.empty());
    // decoded() accepts exactly one received file. That holds here because the loop has checked
    // that none of the parts left one behind.
    EXPECT_EQ(decoded(joined), data);
}

TEST_F(Peers, PythonEmailWithALongEightBitName) {
    REQUIRE_PEER(PYTHON);
    // The name is 51 characters but 55 bytes, as each of its four accented letters takes two bytes
    // in UTF-8. It reaches the script through a file, so neither the shell nor the Python source
    // has to quote or encode it.
    std::string name = "\xc3\xa9t\xc3\xa9 r\xc3\xa9sum\xc3\xa9 with a name long enough to be folded.bin";
    write_text(scratch + "name", name);
    std::string script =
        "import sys\n"
        "from email.message import EmailMessage\n"
        "m = EmailMessage()\n"
        "m['Subject'] = 'files'\n"
        "m['From'] = 'a@example.org'\n"
        "m.set_content('see attached')\n"
        "m.add_attachment(open(sys.argv[1] + 'data.bin', 'rb').read(), maintype='application',\n"
        "                 subtype='octet-stream', filename=open(sys.argv[1] + 'name', encoding='utf-8').read())\n"
        "open(sys.argv[1] + 'mail', 'wb').write(bytes(m))\n";
    write_text(scratch + "make.py", script);
    ASSERT_EQ(run(std::string(PYTHON) + " '" + scratch + "make.py' '" + scratch + "'"), 0);
    std::string mail = read_text(scratch + "mail");
    // Makes sure Python wrote the name in the extended, encoded parameter form. With a plain
    // filename parameter the test would pass without trying that decoding.
    ASSERT_NE(mail.find("filename*"), std::string::npos) << mail.substr(0, 2000);
    parse(mail);
    auto files = received();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, name);
    EXPECT_EQ(files.begin()->second, data);
}

TEST_F(Peers, PythonEmailNestedMultipartsAndEncodings) {
    REQUIRE_PEER(PYTHON);
    std::string script =
        "import sys\n"
        "from email.mime.multipart import MIMEMultipart\n"
        "from email.mime.text import MIMEText\n"
        "from email.mime.application import MIMEApplication\n"
        "outer = MIMEMultipart('mixed')\n"
        "outer['Subject'] = 'x'\n"
        "alt = MIMEMultipart('alternative')\n"
        "alt.attach(MIMEText('plain caf\\u00e9 text', 'plain', 'utf-8'))\n"
        "alt.attach(MIMEText('<p>html</p>', 'html'))\n"
        "outer.attach(alt)\n"
        "qp = MIMEText('quoted = printable ' * 20, 'plain', 'iso-8859-1')\n"
        "outer.attach(qp)\n"
        "att = MIMEApplication(open(sys.argv[1] + 'data.bin', 'rb').read(), Name='n.bin')\n"
        "att['Content-Disposition'] = 'attachment; filename=\"n.bin\"'\n"
        "outer.attach(att)\n"
        "open(sys.argv[1] + 'mail', 'wb').write(outer.as_bytes())\n";
    write_text(scratch + "make.py", script);
    ASSERT_EQ(run(std::string(PYTHON) + " '" + scratch + "make.py' '" + scratch + "'"), 0);
    std::string text = parse(read_text(scratch + "mail"));
    auto files = received();
    // Looks for the attachment by name instead of counting files, so other parts may show up in
    // the map too. The assertion must come before files["n.bin"], which would insert an empty
    // entry for a missing name.
    ASSERT_EQ(files.count("n.bin"), 1u);
    EXPECT_EQ(files["n.bin"], data);
    // Python sends the UTF-8 part as base64 and the iso-8859-1 part as quoted-printable, where
    // each "=" travels as "=3D". Finding both texts shows that both encodings were undone.
    EXPECT_NE(text.find("plain caf\xc3\xa9 text"), std::string::npos);
    EXPECT_NE(text.find("quoted = printable quoted"), std::string::npos);
}

} // namespace

namespace {

// crashmail with a throwaway configuration whose AKA is ours: the pickup's packet is tossed as the
// tosser of the system would toss it.
struct Tosser {
    TempDir t;
    // Built from t, so it has to stay declared after it: members are initialised in the order of
    // declaration.
    std::string prefs = t / "crashmail.prefs";
    Tosser() {
        // mkdir makes one level at a time, so "msg" must come before its subdirectories.
        for (const char* d : {"inb", "outb", "tmp", "msg", "msg/netmail", "msg/bad", "msg/dupes"})
            mkdir((t / d).c_str(), 0700);
        std::string T = t.path;
        write_text(prefs, "SYSOP \"Test Sysop\"\n"
                          "LOGFILE \"" + T + "/crashmail.log\"\nLOGLEVEL 6\n"
                          "DUPEFILE \"" + T + "/dupes\" 200\nDUPEMODE BAD\nLOOPMODE LOG+BAD\nDEFAULTZONE 2\n"
                          "INBOUND \"" + T + "/inb\"\nOUTBOUND \"" + T + "/outb\"\nTEMPDIR \"" + T + "/tmp\"\n"
                          "CREATEPKTDIR \"" + T + "/tmp\"\nPACKETDIR \"" + T + "/outb\"\n"
                          "STATSFILE \"" + T + "/crashmail.stats\"\nCHECKPKTDEST\n"
                          "AKA 2:5020/1\nDOMAIN \"fidonet\"\n"
                          "NODE 2:5020/999 \"\" \"\"\n"
                          "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" + T + "/msg/netmail\"\n"
                          "AREA \"BAD\" 2:5020/1 MSG \"" + T + "/msg/bad\"\n"
                          "AREA \"DEFAULT\" 2:5020/1 MSG \"" + T + "/msg/dupes\"\n");
    }
    // The exit status is not looked at; the test judges the run by the message files and shows
    // crashmail's log when they are wrong.
    void toss() { std::system(("crashmail SETTINGS " + prefs + " TOSS >" + t.path + "/out.txt 2>&1").c_str()); }
    std::string log() { return read_text(t / "crashmail.log"); }
    // Returns the contents, not the names, of the messages in an area. By custom 1.msg holds the
    // high-water mark of such an area, so it is not counted.
    std::vector<std::string> messages(const char* sub) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(t / sub))
            if (e.path().filename() != "1.msg") names.push_back(read_text(e.path().string()));
        return names;
    }
};

struct PickupPacket : Peers {
    std::vector<uint8_t> saved_config;
    std::vector<FtnAddress> saved_akas;
    void SetUp() override {
        // Saved before Peers::SetUp, so that whatever the base fixtures change in the
        // configuration is undone as well. The address list is a separate member and needs its own
        // copy.
        saved_config.assign(g_config.bytes, g_config.bytes + sizeof g_config.bytes);
        saved_akas = g_config.akas;
        Peers::SetUp();
        FtnAddress own[1] = {{0, 2, 5020, 1, 0}};
        g_config.akas.assign(own, own + 1);
        // The address tables are set apart from g_config.akas, so this call has to follow each
        // change of the list, in TearDown too.
        address_set_tables(g_config.akas, {}, {});
        g_config.set_collect_fetched_netmail(1);
        g_config.set_sysop_name("Test Sysop");
    }
    void TearDown() override {
        Peers::TearDown();
        g_config.akas = saved_akas;
        address_set_tables(g_config.akas, {}, {});
        memcpy(g_config.bytes, saved_config.data(), saved_config.size());
    }
};

TEST_F(PickupPacket, StrangersMailIsTossedByCrashmailWithItsReplyAddress) {
    REQUIRE_PEER("crashmail");
    Tosser tosser;
    std::string packet = tosser.t / "inb/00000001.tmp";
    BufferedFile* p = file_open(packet.c_str(), "c+b");
    ASSERT_NE(p, nullptr);
    FtnAddress from{0, 2, 5020, 999, 0}, to{0, 2, 5020, 1, 0};
    ASSERT_EQ(pkt_write_header(p, PKT_TYPE2PLUS, &from, &to, nullptr), 1);
    PickupContext context;
    context.packet = p;
    std::string path = home + "/in.eml";
    static const char mail[] = "From: Some One <someone@example.com>\nSubject: hello there\n\n"
                               "first line\n\x01MSGID: 2:5020/666 forged\nwith a nul\0 inside\nlast\n";
    // The length is given because the text has a nul in it: built from the bare pointer, the
    // string would end at "with a nul". The 1 taken off is the terminator of the literal.
    write_text(path, std::string(mail, sizeof mail - 1));
    BufferedFile* f = file_open(path.c_str(), "rb");
    IncomingClassification c;
    c.context = &context;
    c.subject = "hello there";
    c.reply_address = "someone@example.com";
    c.from = "Some One";
    c.headers = read_header_list(f);
    file_seek(f, 0, 0);
    EXPECT_EQ(decode_incoming_email(f, &c), 0);
    file_close(f);
    EXPECT_TRUE(context.flags & 1);
    // Two zero bytes close a type 2 packet. They go after the last message, before the file is
    // closed and gets the .pkt name.
    file_write("\0\0", 1, 2, p);
    file_close(p);
    ASSERT_EQ(rename(packet.c_str(), (tosser.t / "inb/00000001.pkt").c_str()), 0);
    tosser.toss();
    EXPECT_TRUE(tosser.messages("msg/bad").empty()) << tosser.log();
    std::vector<std::string> tossed = tosser.messages("msg/netmail");
    ASSERT_EQ(tossed.size(), 1u) << tosser.log();
    const std::string& m = tossed[0];
    EXPECT_NE(m.find("\x01REPLYADDR someone@example.com\r"), std::string::npos);
    // A \x01 at the start of a line marks a control line in netmail. The one in the sender's text
    // must arrive as "@", so that it reads as text and not as the message's own MSGID.
    EXPECT_EQ(m.find("\x01MSGID: 2:5020/666 forged"), std::string::npos);
    EXPECT_NE(m.find("@MSGID: 2:5020/666 forged\r"), std::string::npos);
    // This line stands after the nul in the mail, so finding it shows that the text was not cut
    // off there.
    EXPECT_NE(m.find("last\r"), std::string::npos);
}

} // namespace
