// decode_incoming_email and the transport readers: every header style decoded byte-identical, the
// sender proved before the secure inbound or a node setting is touched, remote control and file
// requests by mail only as far as the sender may go.
#include "mail/pickup/classify.h"
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_test_util.h"
#include "mail/pickup/pickup.h"
#include "mail/pickup/task.h"

#include "core/crypto/cipher.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/to_ftn.h"
#include "mail/mime/header_list.h"
#include "mail/smtp/account_fields.h"
#include "mailer/packet/message.h"
#include "run/runstate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Gives the value as exactly eight upper-case hex digits with leading zeros, as the transport
// lines carry their check values: 0x0BADF00D becomes "0BADF00D". The buffer is those eight
// characters and the closing NUL.
std::string hex8(uint32_t v) {
    char b[9];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

// The raw CRC register: started at 0xFFFFFFFF and not inverted at the end. The "Ftn-" and "Trans-"
// lines of these tests carry this value as it is, while the ALLFIX test writes its complement;
// mixing the two up makes every comparison fail.
uint32_t crc_register(const std::string& data) {
    return crc32_update(data.data(), data.size(), 0xFFFFFFFF);
}

// One MD5 over the password followed by the data, in that order. With an empty password nothing is
// added in front, so the result is the plain digest of the data; the proof test uses that as its
// "unkeyed" case.
std::string md5_keyed_hex(const std::string& password, const std::string& data) {
    Md5Context c;
    md5_init(&c);
    md5_update(&c, password.data(), password.size());
    md5_update(&c, data.data(), data.size());
    uint8_t d[16];
    md5_final(d, &c);
    char hex[33];
    digest_to_hex(hex, d);
    return hex;
}

// The fixture works on the process-wide configuration and node table, so it saves what it
// overwrites and puts it back. The byte block and the address list are held apart in the
// configuration, and each needs its own copy.
struct Decoder : DecodeHome {
    NodeRecord* node = nullptr; // Gamma, which sends by e-mail
    std::string netmail;
    std::vector<uint8_t> saved_config;
    std::vector<FtnAddress> saved_akas;
    void SetUp() override {
        // The copies are taken before anything in this set-up touches the configuration; taken
        // later, they would carry this test's folders and addresses into the next one.
        saved_config.assign(g_config.bytes, g_config.bytes + sizeof g_config.bytes);
        saved_akas = g_config.akas;
        DecodeHome::SetUp();
        // Gamma is the third node of the table that the base fixture provides. The tests change it
        // through this pointer, so the node vector must not grow while it is in use.
        node = &g_nodes.nodes[2];
        node->send.mail_send()->set_style(1);
        node->send.mail_send()->set_address("gamma@example.net");
        // Assigned rather than or-ed, so a PAGE_CHANGED left over is dropped as well. The tests
        // read that flag afterwards to see whether a mail altered the node.
        node->pages[SUB_SEND].flags = PAGE_LOADED;
        node->pages[SUB_PASSWORD].flags = PAGE_LOADED;
        g_nodes.changed = 0;
        netmail = home + "/netmail/";
        std::filesystem::create_directories(netmail);
        g_config.set_netmail_dir(netmail.c_str());
        // The FTN settings are taken from the configuration at this call, so it has to follow the
        // change of the netmail folder; the numbering is then reset because the folder is a new
        // one.
        ftn_settings_from_config();
        netmail_reset_numbering();
        // The system's own address, 2:5020/999, which the transport mails below name as their
        // destination. The address tables are set from the list afterwards, as changing the list
        // alone does not reach them.
        FtnAddress own[1] = {{0, 2, 5020, 999, 0}};
        g_config.akas.assign(own, own + 1);
        address_set_tables(g_config.akas, {}, {});
    }

    // After the base fixture, the address list and the byte block go back, each followed by the
    // call that takes over its values. Without these calls the address tables and FTN settings
    // would still describe the test's system.
    void TearDown() override {
        DecodeHome::TearDown();
        g_config.akas = saved_akas;
        address_set_tables(g_config.akas, {}, {});
        memcpy(g_config.bytes, saved_config.data(), saved_config.size());
        ftn_settings_from_config();
        netmail_reset_numbering();
    }

    // Decodes the mail as the dispatch would, with the given sender (null: a stranger).
    int decode(const std::string& mail, NodeRecord* sender, uint8_t kind = 0, uint8_t decision = 0,
               const std::string& subject = "files", IncomingClassification* out = nullptr) {
        // The mail goes through a real file, opened in binary mode, so that NULs, control
        // characters and line ends reach the decoder unchanged.
        std::string path = home + "/incoming.eml";
        write_text(path, mail);
        BufferedFile* f = file_open(path.c_str(), "rb");
        IncomingClassification local;
        // A test that wants to see the result flags or preset fields passes its own
        // classification; otherwise a local one serves and is dropped. The sender, kind, decision
        // and subject are overwritten in either case.
        IncomingClassification& c = out ? *out : local;
        c.sender = sender;
        c.kind = kind;
        c.decision = decision;
        c.subject = subject;
        // Filled in when still empty, so a test can choose the reply address or name before the
        // call. The default address is the one the remote-control test looks for in the log.
        if (c.reply_address.empty()) c.reply_address = "someone@example.com";
        if (c.from.empty()) c.from = "Some One";
        // Reading the header list moves the file position to the body. The decoder expects to
        // start at the first header line, hence the seek back before it is called.
        c.headers = read_header_list(f);
        file_seek(f, 0, 0);
        int r = decode_incoming_email(f, &c);
        file_close(f);
        return r;
    }
    // The content of every file in the netmail folder, one string per message. An empty result
    // therefore means that the mail produced no netmail at all.
    std::vector<std::string> netmails() const {
        std::vector<std::string> all;
        for (const auto& [name, content] : files_in(netmail))
            all.push_back(content);
        return all;
    }
};

// The own "Ftn-" transport (protocol 1) for one file, as the format writes it.
std::string ftn_mail(const std::string& name, const std::string& data, const std::string& auth,
                     const std::string& extra = "", int seg = 1, int segs = 1) {
    // The same value is written as the CRC of the file and of the segment. The data thus counts as
    // complete even when seg and segs say "1 of 3"; such a mail tests how a segment is routed, not
    // how segments are joined.
    std::string crc = hex8(crc_register(data));
    std::string mail = "Message-ID: <1.2.3.tav@example.net>\n"
                       "Date: Sat, 19 Dec 2026 17:00:00  +0000\n"
                       "Mime-Version: 1.0\n"
                       "X-Mailer: Corvane 2.26\n"
                       "To: us@example.org\n"
                       "From: \"Gamma\" <gamma@example.net>\n"
                       "Subject: Ftn Mail Transport - \n"
                       "Content-Type: multipart/mixed; boundary=\"=_5.6.7_=\"\n"
                       "\n"
                       "Ftn-File: " + name + "\n"
                       "Ftn-Encoding: base64\n"
                       "Ftn-Date: 5F5E1000\n";
    // An empty auth leaves the line out altogether. That is a different case from a digest made
    // with an empty password, which is present and well-formed.
    if (!auth.empty()) mail += "Ftn-Auth: " + auth + "\n";
    // Further transport lines go in here, each with its own newline, ahead of the blank line that
    // divides the two blocks. All of them stand before the first boundary line, in the multipart's
    // preamble, and the decoder has to read them there.
    mail += extra;
    mail += "\nFtn-File-ID: 0000002A12345678-gamma@example.net\n"
            "Ftn-Crc32: " + crc + "\n"
            "Ftn-Seg: " + std::to_string(seg) + "-" + std::to_string(segs) + "\n"
            "Ftn-Seg-Crc32: " + crc + "\n"
            "Ftn-Seg-ID: 0000002A12345678-gamma@example.net\n"
            "\n--=_5.6.7_=\n"
            "Content-Type: application/octet-stream; name=\"" + name + "\"\n"
            "Content-Transfer-Encoding: Base64\n"
            "Content-Disposition: attachment; filename=\"" + name + "\"\n\n" +
            base64_lines(data) + "\n--=_5.6.7_=--\n\n";
    return mail;
}

// No password is set for the node here, so the plain digest is the one that goes with it. The kind
// is CLASS_SEAT, as the classification would have given it.
TEST_F(Decoder, FtnStyleWithSegCrcAndAuth) {
    std::string data = binary_bytes(3000, 21);
    decode(ftn_mail("seat.zip", data, md5_keyed_hex("", data)), node, CLASS_SEAT);
    auto files = received();
    ASSERT_EQ(files.count("seat.zip"), 1u);
    EXPECT_EQ(files["seat.zip"], data);
    EXPECT_TRUE(netmails().empty()); // transport mail is no netmail
}

// Hooks that take the place of the partial-transfer store and record what they are handed. The
// functions are static and have no object to write to, so the lists are static too and outlive a
// test; a test that counts entries clears its list first.
struct SegmentLog {
    static inline std::vector<TransferContext> stored;
    static int store(MailDecodeState*, TransferContext* t) {
        // A copy is kept, since the transfer belongs to the decoder's state and that ends with the
        // mail. The return value 1 tells the decoder that the segment was taken.
        stored.push_back(*t);
        return 1;
    }
    static inline std::vector<std::string> cancels;
    // Just the ID is recorded; the node is ignored, so these hooks do not check whose transfer it
    // is.
    static int cancel(const char* id, const NodeRecord*) {
        cancels.push_back(id);
        return 1;
    }
};

// "Ftn-Seg: 1-1" must bypass the store and end as a file in the inbound, while "1-3" must reach
// the store hook with part 1 of 3. The first half would also fail if every mail with a Seg line
// were treated as a segment.
TEST_F(Decoder, SegOfOneIsAWholeFileAndOneOfThreeASegment) {
    DecodeHooks hooks{.store_segment = SegmentLog::store, .cancel = SegmentLog::cancel};
    decode_set_hooks(&hooks);
    SegmentLog::stored.clear();
    std::string data = "segment data";
    decode(ftn_mail("whole.bin", data, ""), node, CLASS_SEAT);
    EXPECT_TRUE(SegmentLog::stored.empty());
    EXPECT_EQ(received()["whole.bin"], data);
    decode(ftn_mail("part.bin", data, "", "", 1, 3), node, CLASS_SEAT);
    ASSERT_EQ(SegmentLog::stored.size(), 1u);
    EXPECT_EQ(SegmentLog::stored[0].part, 1u);
    EXPECT_EQ(SegmentLog::stored[0].parts, 3u);
}

// Each case sends the same packet with an "Ftn-Error: UK auth" line and differs in the digest
// alone. A digest keyed with the node's password puts the file into the secure inbound and lets
// the line switch Auth off; anything less leaves the file in the ordinary inbound and the node as
// it was.
TEST_F(Decoder, ProofDecidesTheSecureInboundAndNodeChanges) {
    node->set_is_protected(1);
    // Of the four password strings the third is the one that keys the digest. The tests for
    // ciphers and remote control set the second and the fourth instead.
    ASSERT_EQ(node_set_passwords(node, 0, "", "", "secret", ""), 1);
    node->send.mail_send()->set_features(0x01); // Auth on
    // Taken after Auth is switched on, so each case starts with bit 0x01 set. A copy made earlier
    // would hide whether the mail had cleared it.
    std::vector<uint8_t> before = node->send.bytes;
    std::string data = binary_bytes(900, 4);
    std::string error = "Ftn-Error: UK auth\n";
    struct Case {
        const char* label;
        std::string auth;
        bool proven;
    } cases[] = {
        {.label = "no digest", .auth = "", .proven = false},
        {.label = "unkeyed digest", .auth = md5_keyed_hex("", data), .proven = false},
        {.label = "forged digest", .auth = std::string(32, 'a'), .proven = false},
        {.label = "keyed digest", .auth = md5_keyed_hex("secret", data), .proven = true},
    };
    for (const Case& c : cases) {
        // Both folders are emptied for each case, because the checks below count files. A packet
        // left from the case before would be counted again.
        std::filesystem::remove_all(inbound);
        std::filesystem::remove_all(secure);
        std::filesystem::create_directories(inbound);
        std::filesystem::create_directories(secure);
        // The record and its page flags are set back together. Otherwise a case could see a change
        // that an earlier one made, and the result would depend on the order of the rows.
        node->send.bytes = before;
        node->pages[SUB_SEND].flags = PAGE_LOADED;
        decode(ftn_mail("p.pkt", data, c.auth, error), node, CLASS_SEAT);
        // Exactly one file in one of the two folders: the packet of an unproven sender is still
        // received, but in the ordinary inbound.
        EXPECT_EQ(files_in(secure).size(), c.proven ? 1u : 0u) << c.label;
        EXPECT_EQ(received().size(), c.proven ? 0u : 1u) << c.label;
        if (c.proven) {
            EXPECT_EQ(node->send.mail_send()->features() & 0x01, 0) << c.label;
            EXPECT_TRUE(node->pages[SUB_SEND].flags & PAGE_CHANGED) << c.label;
        } else {
            EXPECT_EQ(node->send.bytes, before) << c.label;
            EXPECT_FALSE(node->pages[SUB_SEND].flags & PAGE_CHANGED) << c.label;
        }
    }
    EXPECT_NE(log_text().find("Auth of Gamma not changed: the mail did not prove its sender"), std::string::npos);
}

// Flag 0x02 of the node's password settings chooses the cipher: 0x01 & 0x02 is 0 and gives
// Blowfish in CFB64 mode, 0x03 & 0x02 is 2 and gives the scrambler. The test enciphers with the
// same choice and key, so the decoder has to come back to the original bytes.
TEST_F(Decoder, EncryptedPartsWithBothCiphers) {
    std::string data = binary_bytes(2000, 8);
    for (uint8_t flags : {uint8_t(0x01), uint8_t(0x03)}) {
        // The second pass writes the same name, c.bin. Without the clean folder it could find the
        // file of the first pass and succeed although its own cipher failed.
        std::filesystem::remove_all(inbound);
        std::filesystem::create_directories(inbound);
        ASSERT_EQ(node_set_passwords(node, flags, "", "the key", "", ""), 1);
        StreamCipher c;
        ASSERT_EQ(cipher_init(&c, flags & 0x02 ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH_CFB64, "the key"), 1);
        std::string sealed = data;
        // Enciphered in place with the length unchanged; the original stays in data for the CRC
        // and the comparison.
        cipher_encrypt(&c, reinterpret_cast<uint8_t*>(sealed.data()), sealed.size());
        cipher_free(&c);
        // The CRC covers the plain bytes, not the sealed ones. The decoder must therefore decipher
        // a block before summing it.
        std::string crc = hex8(crc_register(data));
        std::string mail = "Content-Type: multipart/mixed; boundary=\"=_1_=\"\n\nFtn-Crc32: " + crc +
                           "\n\n--=_1_=\nContent-Type: application/octet-stream; name=\"c.bin\"\n"
                           "Content-Transfer-Encoding: Base64\n\n" +
                           base64_lines(sealed) + "\n--=_1_=--\n";
        decode(mail, node, CLASS_SEAT);
        EXPECT_EQ(received()["c.bin"], data) << int(flags);
    }
}

// A cancel from an unknown sender must not even reach the hook. The second call sends the same
// mail with a configured node and does reach it, which shows that the first was stopped by the
// sender and not by its form. The ID names another address, but ownership is left to the real
// store, tested next.
TEST_F(Decoder, ForgedCancelRemovesNothing) {
    DecodeHooks hooks{.store_segment = SegmentLog::store, .cancel = SegmentLog::cancel};
    decode_set_hooks(&hooks);
    SegmentLog::cancels.clear();
    std::string mail = "Subject: x\n\nFtn-Cancel: 0000002A12345678-other@example.net\n";
    decode(mail, nullptr, CLASS_SEAT);
    EXPECT_TRUE(SegmentLog::cancels.empty());
    decode(mail, node, CLASS_SEAT);
    EXPECT_EQ(SegmentLog::cancels.size(), 1u);
}

TEST_F(Decoder, CancelRemovesOnlyTheSendersOwnTransfer) {
    decode_set_hooks(nullptr); // the partial-transfer store itself
    // Counts the ".ptl" files in the queue folder. The store keeps one for the unfinished transfer
    // of this test, so the number tells whether the transfer still exists.
    auto controls = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(queue_dir))
            n += e.path().extension() == ".ptl";
        return n;
    };
    // The first of three segments leaves the transfer open. Two refused cancels follow, from
    // another node and from a stranger, and the count has to stay at 1; only then does the owner's
    // cancel bring it to 0. The owner must come last, or the refusals would have nothing to
    // protect.
    decode(ftn_mail("big.zip", "the first of three segments", "", "", 1, 3), node, CLASS_SEAT);
    ASSERT_EQ(controls(), 1);
    std::string cancel = "Subject: x\n\nFtn-Cancel: 0000002A12345678-gamma@example.net\n";
    decode(cancel, &g_nodes.nodes[0], CLASS_SEAT); // another configured node
    EXPECT_EQ(controls(), 1);
    decode(cancel, nullptr, CLASS_SEAT); // a stranger
    EXPECT_EQ(controls(), 1);
    decode(cancel, node, CLASS_SEAT);
    EXPECT_EQ(controls(), 0);
    EXPECT_NE(log_text().find("refused: the transfer is not that node's"), std::string::npos);
}

// Calls the line parser directly with the "Ftn-" prefix already removed. It returns 1 for a line
// it took and 0 for one it could not use; the latter is logged or ignored and does not stop the
// mail.
TEST_F(Decoder, UnknownKeysAndCiphersAreLoggedAndTheMailTaken) {
    MailDecodeState s = state();
    EXPECT_EQ(parse_ftn_transport_header(&s, "Crc32: 0BADF00D"), 1);
    EXPECT_EQ(s.transfer.expected_crc, 0x0BADF00Du);
    EXPECT_EQ(parse_ftn_transport_header(&s, "File-ID: abc"), 1);
    EXPECT_EQ(parse_ftn_transport_header(&s, "Seg-ID: abc1"), 1);
    // The segment's CRC takes precedence whatever the order: expected_crc goes from 0x0BADF00D to
    // 1 here, and the later "Crc32: 00000002" must not replace it, because the bytes of this mail
    // are those of the segment.
    EXPECT_EQ(parse_ftn_transport_header(&s, "Seg-Crc32: 00000001"), 1);
    EXPECT_EQ(parse_ftn_transport_header(&s, "Crc32: 00000002"), 1);
    EXPECT_EQ(s.transfer.expected_crc, 1u); // the segment's value holds
    EXPECT_EQ(parse_ftn_transport_header(&s, "Seg: 2-1"), 0);
    EXPECT_EQ(s.transfer.parts, 1u); // a part beyond the total is not taken
    EXPECT_EQ(parse_ftn_transport_header(&s, "Bogus: 1"), 0);
    EXPECT_EQ(parse_ftn_transport_header(&s, "Crypt: rot13"), 0);
    // Even with lines it could not use, the mail counts as transport, so no netmail may be made
    // from its text.
    EXPECT_TRUE(s.run_flags & RUN_NO_NETMAIL);
    std::string log = log_text();
    EXPECT_NE(log.find("Unknown transport line: Bogus: 1"), std::string::npos);
    EXPECT_NE(log.find("Unknown cipher rot13"), std::string::npos);
}

TEST_F(Decoder, AllfixMessageAndFileLines) {
    std::string data = binary_bytes(500, 2);
    // The part CRC is the complement of the register, which is the usual finished CRC-32. The four
    // characters cut from the uuencoded text are its closing "end" and newline: in this format
    // ALLFIX_FILE_PART_END ends the data instead.
    std::string mail = "Subject: ALLFIX\n\n"
                       "ALLFIX_MSG_ID: 0000002A-12345678\n"
                       "ALLFIX_MSG_ORIG_ADDRS: 2:5020/3\n"
                       "ALLFIX_MSG_DEST_ADDRS: 2:5020/999\n"
                       "ALLFIX_MSG_FROM: Sysop\n"
                       "ALLFIX_MSG_TO: Gamma\n"
                       "ALLFIX_MSG_SUBJ: af.zip\n"
                       "ALLFIX_MSG_DATE: 19 Dec 26  17:00:00\n"
                       "ALLFIX_MSG_FLAGS: 401\n"
                       "ALLFIX_FILE_NAME: af.zip\n"
                       "ALLFIX_FILE_SIZE: 500\n"
                       "ALLFIX_FILE_TIME: 1234567\n"
                       "ALLFIX_FILE_PART_CRC: " + hex8(~crc_register(data)) + "\n"
                       "ALLFIX_FILE_PART_BEGIN: 1/1\n" +
                       uu_lines(data).substr(0, uu_lines(data).size() - 4) + "ALLFIX_FILE_PART_END\n\n";
    decode(mail, node, CLASS_ALLFIX);
    EXPECT_EQ(received()["af.zip"], data);
    // The mail has message lines with addresses, subject and flags, yet it merely carries a file,
    // so no netmail may come of it.
    EXPECT_TRUE(netmails().empty());
    // Lines too short for the positions that tell them apart match nothing.
    for (const char* shortline : {"ALLFIX_", "ALLFIX_M", "ALLFIX_MSG_", "ALLFIX_FILE_P", "ALLFIX_FILE_PART_"}) {
        // A fresh state for every line, and a complete ALLFIX line before the short one so that
        // the parser is already reading this format. Nothing is compared; the loop passes when the
        // parser gets through each line.
        MailDecodeState s = state();
        std::string m = std::string("ALLFIX_MSG_ID: 1-2\n") + shortline + "\n";
        parse("Subject: x\n\n" + m, s);
    }
}

TEST_F(Decoder, TransStyleWithMsgidEnvelopeAndFilePart) {
    std::string data = binary_bytes(800, 6);
    // The CRC lines hold the raw register here, without the complement that ALLFIX uses. The file
    // has a single part, so the file's size and CRC are also those of the part. As before,
    // "Trans-File-Part-End" replaces the "end" of the uuencoded data.
    std::string mail = "Subject: Transport\nFrom: gamma@example.net (Gamma)\nTo: 2:5020/999\n"
                       "Content-Type: text/plain; charset=us-ascii\n\n"
                       "Trans-Sender: gamma@example.net\n"
                       "Trans-Msgid: 4711abcd\n"
                       "Trans-From: Sysop, 2:5020/3\n"
                       "Trans-To: Us, 2:5020/999\n"
                       "Trans-Subject: <File>\n"
                       "Trans-Date: 19 Dec 26  17:00:00\n"
                       "Trans-Flags: 401\n"
                       "Trans-Envelope: 12345678 \n"
                       "Trans-Mailer: Corvane 2.26\n"
                       "\n"
                       "Trans-File-Name: trans.zip\n"
                       "Trans-File-Size: 800\n"
                       "Trans-File-Crc: " + hex8(crc_register(data)) + "\n"
                       "Trans-File-Part: 1\n"
                       "Trans-File-Part-Size: 800\n"
                       "Trans-File-Part-Crc: " + hex8(crc_register(data)) + "\n"
                       "Trans-File-Part-Begin\n" +
                       uu_lines(data).substr(0, uu_lines(data).size() - 4) +
                       "Trans-File-Part-End\nTrans-File-Part-Total: 1\n\n";
    decode(mail, node, CLASS_TRANSX);
    EXPECT_EQ(received()["trans.zip"], data);
    // Without a file name the part is stored as qorvtx.tmp.
    std::string unnamed = mail;
    // Removes the whole line with its newline. Leaving the newline behind would put a blank line
    // into the transport block and test something else.
    unnamed.erase(unnamed.find("Trans-File-Name"), strlen("Trans-File-Name: trans.zip\n"));
    decode(unnamed, node, CLASS_TRANSX);
    EXPECT_EQ(received()["qorvtx.tmp"], data);
    // A mail that repeats its part: each is handed on, none is left open or half-handled.
    std::filesystem::remove_all(inbound);
    // The files of the two mails before have to go, since the count below must be that of one
    // mail.
    std::filesystem::create_directories(inbound);
    // The piece runs from the file name up to, but not including, the total. Inserted twice more
    // before that line, it gives three complete parts under one name and one total at the end.
    size_t begin = mail.find("Trans-File-Name");
    size_t end = mail.find("Trans-File-Part-Total");
    std::string part = mail.substr(begin, end - begin);
    decode(mail.substr(0, end) + part + part + mail.substr(end), node, CLASS_TRANSX);
    auto files = received();
    // All three carry the name trans.zip, so the decoder must find a free name for the second and
    // third. Overwriting would leave one file, and the content check shows that none was cut short
    // or mixed with another.
    EXPECT_EQ(files.size(), 3u);
    for (const auto& [name, content] : files)
        EXPECT_EQ(content, data) << name;
}

// A segment the store does not take leaves nothing in the inbound: one numbered outside its
// transfer is refused for good, one the store could not write keeps its mail.
TEST_F(Decoder, ASegmentTheStoreDoesNotTakeLeavesNothingBehind) {
    std::string data = binary_bytes(300, 8);
    // Builds a "Trans-" mail with one part. A null total leaves the total line out. Where it is
    // given it follows the data, so the decoder learns that part 5 of 3 is impossible after it has
    // already decoded the part to a file, which it must then remove.
    auto mail = [&](const char* part, const char* total) {
        return "Subject: Transport\nFrom: gamma@example.net (Gamma)\nTo: 2:5020/999\n\n"
               "Trans-Sender: gamma@example.net\nTrans-Msgid: 99aa\nTrans-File-Name: seg.bin\n"
               "Trans-File-Part: " + std::string(part) + "\nTrans-File-Part-Begin\n" +
               uu_lines(data).substr(0, uu_lines(data).size() - 4) + "Trans-File-Part-End\n" +
               (total ? "Trans-File-Part-Total: " + std::string(total) + "\n" : std::string()) + "\n";
    };
    // The same question for MIME's message/partial, where number and total both stand in the
    // header before the data. Without a total it uses 2, so that part 1 is a true segment.
    auto partial = [&](const char* part, const char* total) {
        return "Subject: p\nMIME-Version: 1.0\nContent-Type: message/partial; id=\"pp@x\"; number=" + std::string(part) +
               "; total=" + std::string(total ? total : "2") + "\n\nSubject: inner\n\n" + data.substr(0, 20) + "\n";
    };
    // The kept column separates the two kinds of refusal. A wrong part number will not get better,
    // so the mail is consumed; a store that cannot write may work at the next pickup, so the mail
    // must stay.
    struct Case {
        const char* label;
        bool mime;
        const char* part;
        const char* total;
        bool store_fails;
        bool kept;
    } cases[] = {
        {.label = "a part beyond the total", .mime = false, .part = "5", .total = "3", .store_fails = false, .kept = false},
        {.label = "the store cannot write", .mime = false, .part = "1", .total = nullptr, .store_fails = true, .kept = true},
        {.label = "taken", .mime = false, .part = "1", .total = nullptr, .store_fails = false, .kept = false},
        {.label = "message/partial beyond the total", .mime = true, .part = "5", .total = "3", .store_fails = false,
         .kept = false},
        {.label = "message/partial, the store cannot write", .mime = true, .part = "1", .total = nullptr,
         .store_fails = true, .kept = true},
    };
    for (const Case& c : cases) {
        std::string saved = g_config.queue_dir();
        // The queue folder is pointed at one that does not exist, which makes the store's write
        // fail without a hook. The old path is held in a string of its own, because the setting it
        // came from is overwritten.
        if (c.store_fails) g_config.set_queue_dir((home + "/missing/").c_str());
        IncomingClassification cl;
        if (c.mime)
            decode(partial(c.part, c.total), node, 0, 0, "p", &cl);
        else
            decode(mail(c.part, c.total), node, CLASS_TRANSX, 0, "Transport", &cl);
        // Put back before the checks, so the next case starts with a working store whatever this
        // one finds.
        g_config.set_queue_dir(saved.c_str());
        // Holds for the "taken" case too: a segment waits in the store and appears in the inbound
        // only once its file is complete.
        EXPECT_TRUE(received().empty()) << c.label;
        EXPECT_EQ(bool(cl.result & RESULT_KEEP), c.kept) << c.label;
    }
}

TEST_F(Decoder, SectionsOfAFileAreSegments) {
    DecodeHooks hooks{.store_segment = SegmentLog::store, .cancel = nullptr};
    decode_set_hooks(&hooks);
    SegmentLog::stored.clear();
    std::string data = binary_bytes(450, 12);
    std::string uu = uu_lines(data);
    // Three sections of 3 lines, 3 lines and the rest with "end".
    std::vector<std::string> lines;
    // Splits the text after each newline and keeps the newline in the piece. The text must end
    // with one, as find would otherwise return npos and the loop would not end properly.
    for (size_t p = 0; p < uu.size();) {
        size_t e = uu.find('\n', p);
        lines.push_back(uu.substr(p, e - p + 1));
        p = e + 1;
    }
    std::string parts[3];
    // Only the first section has a "begin" line. The others start with data right after their
    // heading, so the decoder must know from "section 2/3" that uuencoded lines follow.
    parts[0] = "section 1/3 of file split.zip  < uuencode by hand >\n\nbegin 644 split.zip\n" + lines[0] + lines[1] + lines[2] + "\n";
    parts[1] = "section 2/3 of file split.zip  < uuencode by hand >\n\n" + lines[3] + lines[4] + lines[5] + "\n";
    parts[2] = "section 3/3 of file split.zip  < uuencode by hand >\n\n";
    for (size_t i = 6; i < lines.size(); i++)
        parts[2] += lines[i];
    std::string joined;
    for (int i = 0; i < 3; i++) {
        // The sender is null: sections from a stranger are collected as well.
        decode("Subject: split.zip (" + std::to_string(i + 1) + "/3)\n\n" + parts[i], nullptr);
    }
    ASSERT_EQ(SegmentLog::stored.size(), 3u);
    for (int i = 0; i < 3; i++) {
        // Part numbers count from 1, the index of the list from 0.
        EXPECT_EQ(SegmentLog::stored[size_t(i)].part, uint32_t(i + 1));
        // The hook reports success without moving the file, so it can still be read at its path.
        // Each section was decoded to its own bytes, and joining these in order must give the
        // original; no join of the encoded text is needed.
        joined += read_text(SegmentLog::stored[size_t(i)].path);
    }
    EXPECT_EQ(joined, data);
}

// The classification's decision is preset to DECIDE_TAVFIX in every case, so the decoder itself
// has to check sender and password. The "right" row shows that the password is compared without
// regard to case and that extra blanks around it do not matter.
TEST_F(Decoder, RemoteControlByMail) {
    ASSERT_EQ(node_set_passwords(node, 0, "", "", "", "fixpass"), 1);
    std::string mail = "Subject: x\n\n%STATUS\n";
    struct Case {
        const char* label;
        NodeRecord* sender;
        const char* subject;
        bool runs;
    } cases[] = {
        {.label = "stranger", .sender = nullptr, .subject = "TavFix fixpass", .runs = false},
        {.label = "wrong", .sender = node, .subject = "TavFix fixpasz", .runs = false},
        {.label = "right", .sender = node, .subject = "TavFix  FIXPASS ", .runs = true},
    };
    for (const Case& c : cases) {
        log_text(); // the log so far
        std::string before = log_text();
        decode(mail, c.sender, 0, DECIDE_TAVFIX, c.subject);
        // Looks at the part of the log that this case added; otherwise a command from an earlier
        // row would count for this one.
        std::string log = log_text().substr(before.size());
        EXPECT_EQ(log.find("TavFix: %STATUS") != std::string::npos, c.runs) << c.label << log;
        // A rejected password must not appear in the log: it is often the right one with a typing
        // error.
        EXPECT_EQ(log.find("fixpasz"), std::string::npos) << c.label;
    }
    EXPECT_NE(log_text().find("Remote control by mail with a wrong password"), std::string::npos);
    EXPECT_NE(log_text().find("Remote control by mail from someone@example.com refused"), std::string::npos);
}

TEST_F(Decoder, StrangersTextBecomesOneNetmailWithReplyAddr) {
    static const char text[] = "From: Some One <someone@example.com>\nSubject: hello\n\nline one\n\x01PID: forged\nnul\0here\n";
    // The length is given because the text contains a NUL; a string made from the pointer alone
    // would stop at "nul". The array's own closing NUL is left out by the minus one.
    std::string mail(text, sizeof text - 1);
    decode(mail, nullptr, 0, 0, "hello");
    std::vector<std::string> all = netmails();
    ASSERT_EQ(all.size(), 1u);
    const std::string& m = all[0];
    // The REPLYADDR line is a real control line, led by the byte 0x01, and comes from the decoder.
    // The sender's own line with that byte must lose it and show as "@PID: forged", or a stranger
    // could add control lines to the message.
    EXPECT_NE(m.find("\x01REPLYADDR someone@example.com\r"), std::string::npos);
    EXPECT_EQ(m.find("\x01PID: forged"), std::string::npos);
    EXPECT_NE(m.find("@PID: forged\r"), std::string::npos);
    // The text holds one NUL: the end of the message.
    EXPECT_EQ(m.find('\0', 190), m.size() - 1);
}

TEST_F(Decoder, ATextThatCannotBecomeNetmailKeepsTheMail) {
    // The netmail folder is a file: no "*.msg" can be made there.
    std::filesystem::remove_all(netmail);
    write_text(home + "/netmail", "not a folder");
    IncomingClassification c;
    decode("From: Some One <someone@example.com>\nSubject: hello\n\nline one\n", nullptr, 0, 0, "hello", &c);
    EXPECT_TRUE(c.result & RESULT_KEEP) << "kept for the next pickup, not consumed";
}

TEST_F(Decoder, TheNodesPollOptionsDecideTheNetmail) {
    // The kind is set first, since the size of the poll record depends on it. The zeroed record
    // means that no option is on, and the page is marked as loaded so that this record is used.
    node->set_poll_kind(NODE_KIND_MAIL);
    node->poll.bytes.assign(node_poll_record_size(NODE_KIND_MAIL), 0);
    node->pages[SUB_POLL].flags = PAGE_LOADED;
    std::string with_file = "Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nsome text\n--b\n"
                            "Content-Type: application/octet-stream; name=f.bin\n\nx\n--b--\n";
    // From the rows: 0x01 suppresses the netmail entirely, 0x04 suppresses it when the mail also
    // brought a file, and 0x0A, the bits 0x02 and 0x08 together, drops an empty text and leaves
    // the mail's header out of the message.
    struct Case {
        const char* label;
        uint8_t options;
        std::string mail;
        bool netmail;
        bool headers;
    } cases[] = {
        {.label = "plain", .options = 0, .mail = "Subject: x\n\nhello\n", .netmail = true, .headers = true},
        {.label = "never", .options = 0x01, .mail = "Subject: x\n\nhello\n", .netmail = false, .headers = false},
        {.label = "empty text", .options = 0x0A, .mail = "Subject: x\n\n\n\n", .netmail = false, .headers = false},
        {.label = "text kept", .options = 0x0A, .mail = "Subject: x\n\nhello\n", .netmail = true, .headers = false},
        {.label = "files came", .options = 0x04, .mail = with_file, .netmail = false, .headers = false},
        {.label = "files, allowed", .options = 0x00, .mail = with_file, .netmail = true, .headers = true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(netmail);
        std::filesystem::create_directories(netmail);
        // The folder was just recreated, so the numbering must start afresh; a remembered number
        // would refer to messages that are gone.
        netmail_reset_numbering();
        node->poll.mail_poll()->set_options(c.options);
        decode(c.mail, node);
        std::vector<std::string> all = netmails();
        // Stops the test on a wrong count, because the next check reads the first message.
        ASSERT_EQ(all.size(), c.netmail ? 1u : 0u) << c.label;
        if (c.netmail) {
            EXPECT_EQ(all[0].find("Subject: x") != std::string::npos, c.headers) << c.label;
        }
    }
}

// ---- file requests by mail

TEST_F(Decoder, FileRequestCommands) {
    // The third argument of the call is the result so far, here 7. A command that was understood
    // turns it into 2, "quit" into -1, and a line that is no command leaves 7. A reply-to from an
    // unconfigured sender also leaves 7: it is not obeyed.
    struct Case {
        const char* line;
        bool configured;
        int result;
        uint32_t part_limit; // 0: unchanged
        int encoding;        // -1: unchanged
    } cases[] = {
        {.line = "quit", .configured = true, .result = -1, .part_limit = 0, .encoding = -1},
        {.line = "uuencode", .configured = true, .result = 2, .part_limit = 0, .encoding = 1},
        {.line = "xxencode", .configured = true, .result = 2, .part_limit = 0, .encoding = 2},
        {.line = "MIME", .configured = true, .result = 2, .part_limit = 0, .encoding = 0},
        {.line = "size 10k", .configured = true, .result = 2, .part_limit = 10240, .encoding = -1},
        {.line = "size 2m", .configured = true, .result = 2, .part_limit = 2097152, .encoding = -1},
        {.line = "size 0", .configured = true, .result = 2, .part_limit = 0, .encoding = -1},
        {.line = "size 99999999999999999999", .configured = true, .result = 2, .part_limit = 0, .encoding = -1},
        {.line = "size 5000000m", .configured = true, .result = 2, .part_limit = 0, .encoding = -1},
        {.line = "reply-to other@example.com", .configured = true, .result = 2, .part_limit = 0, .encoding = -1},
        {.line = "reply-to other@example.com", .configured = false, .result = 7, .part_limit = 0, .encoding = -1},
        {.line = "just text", .configured = true, .result = 7, .part_limit = 0, .encoding = -1},
    };
    // Values that no row asks for, so any write to the configured node would show in the
    // comparison with the stored bytes.
    node->send.mail_send()->set_encoding(3);
    node->send.mail_send()->set_part_limit(777);
    std::vector<uint8_t> stored = node->send.bytes;
    for (const Case& c : cases) {
        MailDecodeState s = state();
        NodeRecord stranger;
        // A node with default settings plays the unknown sender. It is created anew for each row,
        // so a setting from one command cannot reach the next.
        init_default_node(&stranger);
        s.sender = c.configured ? node : &stranger;
        if (c.configured) s.sender_flags |= SENDER_CONFIGURED;
        EXPECT_EQ(handle_email_file_request(c.line, &s, 7), c.result) << c.line;
        // Set even by a line that is no command: it says that the body was looked at for requests,
        // not that one was found.
        EXPECT_TRUE(s.sender_flags & SENDER_COMMAND_SEEN);
        EXPECT_EQ(node->send.bytes, stored) << c.line; // the configured node's settings stay
        // For a configured sender the command works on a separate answer node, so a request can
        // change the size or encoding of its own answer without altering the stored node. Where no
        // such node was made, the sender is used itself.
        NodeRecord* answer = s.answer_node ? s.answer_node : s.sender;
        auto m = *answer->send.mail_send();
        // The suffixes count in binary: "10k" is 10 * 1024 = 10240 and "2m" is 2 * 1048576 =
        // 2097152. "5000000m" would be about 5.2e12 and does not fit into 32 bits. Rows with 0,
        // such as that one, skip this check and rely on the result and the unchanged node.
        if (c.part_limit) {
            EXPECT_EQ(m.part_limit(), c.part_limit) << c.line;
        }
        if (c.encoding >= 0) {
            EXPECT_EQ(int(m.encoding()), c.encoding) << c.line;
        }
        if (std::string(c.line).rfind("reply-to", 0) == 0) {
            // The configured node may redirect its answer; the stranger may not, since anyone
            // could then have files sent to a third person. Its own address stays empty as well.
            EXPECT_EQ(s.reply_to.empty(), !c.configured) << c.line;
            EXPECT_STREQ(stranger.send.mail_send()->address(), "") << c.line;
        }
        // A stop stays a stop.
        EXPECT_EQ(handle_email_file_request("freq x", &s, -1), -1);
        // Comes after the last use of answer, which may point to the answer node held by the
        // state.
        decode_state_release(&s);
    }
}

TEST_F(Decoder, HelpNeverGoesToAutomaticSenders) {
    g_config.set_freq_by_mail(1);
    write_text(home + "/freqhelp.txt", "help text\n");
    // An automatic sender is recognised by a header or by the address alone, as the daemon row
    // shows. "Auto-Submitted: no" marks a mail written by a person and must be answered, so the
    // header's mere presence is not enough.
    struct Case {
        const char* label;
        std::string headers;
        std::string reply;
        bool answered;
    } cases[] = {
        {.label = "person", .headers = "", .reply = "someone@example.com", .answered = true},
        {.label = "auto", .headers = "Auto-Submitted: auto-replied\n", .reply = "someone@example.com", .answered = false},
        {.label = "auto no", .headers = "Auto-Submitted: no\n", .reply = "someone@example.com", .answered = true},
        {.label = "bulk", .headers = "Precedence: bulk\n", .reply = "someone@example.com", .answered = false},
        {.label = "list", .headers = "Precedence: list\n", .reply = "someone@example.com", .answered = false},
        {.label = "daemon", .headers = "", .reply = "MAILER-DAEMON@example.com", .answered = false},
    };
    for (const Case& c : cases) {
        std::string before = log_text();
        IncomingClassification cl;
        cl.reply_address = c.reply;
        decode("From: x\nSubject: freq\n" + c.headers + "\nhelp\n", nullptr, CLASS_FREQ, 0, "freq", &cl);
        std::string log = log_text().substr(before.size());
        // Judged by the refusal in the log: it must be there for the senders that get no answer
        // and be missing for the others.
        EXPECT_EQ(log.find("No help text to") == std::string::npos, c.answered) << c.label << log;
    }
}

TEST_F(Decoder, TheFreqSubjectOfARequestAccount) {
    g_config.set_freq_by_mail(1);
    g_config.accounts.assign(2, MailAccount{});
    // One bit per account, counted from bit 0: 0x2 is accounts[1], the account that the context
    // names as polled below.
    g_config.set_group_mask(0x2); // the second account takes file requests
    write_text(home + "/freqhelp.txt", "help text\n");
    PickupContext context;
    context.account = &g_config.accounts[1];
    struct Case {
        const char* subject;
        bool help_at_once; // the help text instead of reading the body
    } cases[] = {
        {.subject = "freq", .help_at_once = false},
        {.subject = "FREQ", .help_at_once = false},
        {.subject = "freq me", .help_at_once = true}, // compared whole, not as a prefix
    };
    auto queued = [] {
        int n = 0;
        for (QueueEntry* e = queue_first_entry(); e; e = e->next)
            n++;
        return n;
    };
    for (const Case& c : cases) {
        // Entries from earlier rows stay in the queue, so the row compares the count with the one
        // before it instead of expecting a fixed number.
        int before = queued();
        IncomingClassification cl;
        cl.context = &context;
        cl.reply_address = "someone@example.com";
        decode("From: x\nSubject: " + std::string(c.subject) + "\n\nquit\n", nullptr, CLASS_FREQ, 0, c.subject, &cl);
        // Reading the body, "quit" stops before any help is asked for; the subject's help comes first.
        EXPECT_EQ(queued() > before, c.help_at_once) << c.subject;
    }
    // TearDown brings back the byte block and the addresses but not the accounts, so the test
    // clears them itself.
    g_config.accounts.clear();
}

TEST_F(Decoder, AnswersGoThroughTheAccountThatAnswersForThePolledGroup) {
    g_config.set_freq_by_mail(1);
    write_text(home + "/freqhelp.txt", "help text\n");
    // Accounts 0 and 1 are one group whose sender is 1; 2 stands alone without one; 3 is a group
    // sender of its own and the only file-request account.
    const char* users[] = {"files", "files", "other", "third"};
    g_config.accounts.assign(4, MailAccount{});
    for (size_t i = 0; i < 4; i++) {
        // The first two accounts share user and domain, and this makes them one group.
        g_config.accounts[i].set_from_user(users[i]);
        g_config.accounts[i].set_domain("example.org");
    }
    g_config.accounts[1].set_group_sender(1);
    g_config.accounts[3].set_group_sender(1);
    // Bit n of a mask is account n. Polling account 0 gives 0x2, as account 1 sends for that
    // group. Account 2 has no sender, so the first file-request account that is one steps in: 0x8
    // is account 3. In the last row the only file-request account is account 2 itself, which is no
    // group sender, and the mask stays 0.
    struct Case {
        const char* label;
        size_t polled;
        uint32_t freq_accounts;
        uint32_t mask;
    } cases[] = {
        {.label = "the group's sender", .polled = 0, .freq_accounts = 0x8, .mask = 0x2},
        {.label = "the first file-request account's", .polled = 2, .freq_accounts = 0x8, .mask = 0x8},
        {.label = "none", .polled = 2, .freq_accounts = 0x4, .mask = 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        g_config.set_group_mask(c.freq_accounts);
        PickupContext context;
        context.account = &g_config.accounts[c.polled];
        IncomingClassification cl;
        cl.context = &context;
        // A new address for each row, so the search below finds the entry of this row and not one
        // still queued from an earlier row.
        std::string asker = "asker" + std::to_string(n++) + "@example.com";
        cl.reply_address = asker;
        decode("From: x\nSubject: freq\n\nhelp\n", nullptr, CLASS_FREQ, 0, "freq", &cl);
        // The help text is queued to the stranger with the answering account's mask and subject.
        const QueueEntry* found = nullptr;
        for (QueueEntry* e = queue_first_entry(); e; e = e->next)
            if (e->node && e->node->send.mail_send() && e->node->send.mail_send()->address() == asker) found = e;
        ASSERT_NE(found, nullptr) << c.label;
        EXPECT_EQ(found->node->send.mail_send()->account_mask(), c.mask) << c.label;
        EXPECT_STREQ(found->node->send.mail_send()->subject_tag(), main_message(256)) << c.label;
        // The context owns the list that the decoder built, and here the test has to free it. The
        // next pointer is read before the record is deleted.
        for (PickupHistory* h = static_cast<PickupHistory*>(context.history); h;) {
            PickupHistory* next = h->next;
            delete h;
            h = next;
        }
    }
    g_config.accounts.clear();
}

TEST_F(Decoder, EachSenderHasOneRecordInThePickupsHistory) {
    std::string data = binary_bytes(1000);
    std::string with_file = "Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nsome text\n--b\n"
                            "Content-Type: application/octet-stream; name=f.bin\nContent-Transfer-Encoding: base64\n\n" +
                            base64_lines(data) + "--b--\n";
    PickupContext context;
    // Two mails from the same node: the second has to add to the existing record. A new record
    // each time would show below as a longer list.
    for (int i = 0; i < 2; i++) {
        IncomingClassification cl;
        cl.context = &context;
        decode(with_file, node, 0, 0, "x", &cl);
        EXPECT_EQ(context.current_history, &static_cast<PickupHistory*>(context.history)->record);
    }
    IncomingClassification stranger;
    stranger.context = &context;
    // A name with a control character and more than thirty characters. The record is to hold the
    // first thirty with the control character as a blank, so "Some " and the replaced byte give
    // two blanks.
    stranger.from = "Some \x01One with a name longer than thirty";
    stranger.reply_address = "a.rather.long.address.of.a.stranger@example.com";
    decode("Subject: y\n\nhello\n", nullptr, 0, 0, "y", &stranger);

    // The stranger's record first, then the node's, which took both mails.
    PickupHistory* first = static_cast<PickupHistory*>(context.history);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(context.current_history, &first->record);
    EXPECT_EQ(std::string(first->record.name(), first->record.name_length()), "Some  One with a name longer t");
    // The address is cut at 36 characters, right after the "@"; name and address have their own
    // limits and lengths.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->record.address_area()), first->record.address_length()),
              "a.rather.long.address.of.a.stranger@");
    // A stranger has no FTN address, so the zone stays 0.
    EXPECT_EQ(first->record.zone(), 0);
    PickupHistory* second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->next, nullptr);
    EXPECT_EQ(second->record.node(), node->addresses[0].node);
    EXPECT_EQ(second->record.net(), node->addresses[0].net);
    // 2 * 1000 bytes: the decoded size of the two files. Neither the text part nor the longer
    // base64 form is counted.
    EXPECT_EQ(second->record.received(), 2 * data.size());
    EXPECT_EQ(second->record.marker(), 1);
    for (PickupHistory* h = first; h;) {
        PickupHistory* next = h->next;
        delete h;
        h = next;
    }
}

// The pickup task writes the records the decoder put into its history list.
TEST_F(Decoder, ThePickupWritesEachSendersHistoryRecord) {
    std::string store = home + "/store/", history = home + "/poll.his";
    std::filesystem::create_directories(store);
    g_config.accounts.assign(1, MailAccount{});
    g_config.accounts[0].set_transport_type(7);
    // The account takes its mail from a folder, and for this transport type the host setting holds
    // the path of that folder.
    ASSERT_EQ(mail_account_transport(&g_config.accounts[0]).set_smtp_hosts(store.c_str()), 1);
    g_config.set_poll_history_file(history.c_str());
    // A short version of the real dispatch: classify, go back to the start, decode. The pickup's
    // context has to be passed on, as the decoder adds its history records to the list there and
    // the pickup writes them from it. The lambda captures nothing, so it can serve as a plain
    // function pointer.
    static const PickupHooks hooks = {.dispatch = [](PickupContext* context, BufferedFile* f, uint32_t, int) {
        IncomingClassification c;
        c.context = context;
        classify_incoming_email(f, &c, nullptr);
        file_seek(f, 0, 0);
        decode_incoming_email(f, &c);
        return 1;
    }};
    pickup_set_hooks(&hooks);
    write_text(store + "a.pop", "From: One <one@example.com>\nSubject: a\n\nhello\n");
    write_text(store + "b.pop", "From: Two <two@example.com>\nSubject: b\n\nhello\n");
    pickup_run_account(0, nullptr, 0);
    pickup_set_hooks(nullptr);
    g_config.accounts.clear();
    std::string written = read_text(history);
    // One header record and two sender records. The search for the addresses starts after the
    // header, so a match must lie in a sender's record.
    ASSERT_EQ(written.size(), 3 * HISTORY_RECORD_SIZE) << "the header record and one per sender";
    for (const char* address : {"one@example.com", "two@example.com"})
        EXPECT_NE(written.find(address, HISTORY_RECORD_SIZE), std::string::npos) << address;
}

// The help file exists and the mail asks for it, so the silence can come only from the switch. The
// log must show neither a refusal of the help nor a complaint about a missing command: the body is
// not treated as a request at all.
TEST_F(Decoder, FileRequestsByMailSwitchedOffAnswerNothing) {
    g_config.set_freq_by_mail(0);
    write_text(home + "/freqhelp.txt", "help text\n");
    std::string before = log_text();
    decode("From: x\nSubject: freq\n\nhelp\nfreq FILES.LST\n", nullptr, CLASS_FREQ, 0, "freq");
    std::string log = log_text().substr(before.size());
    EXPECT_EQ(log.find("No help text"), std::string::npos);
    EXPECT_EQ(log.find("without a freq command"), std::string::npos);
}

// ---- mail for the gateway

// The dispatch hands mail for a name gateway to the decoder, whose text reaches the gateway whole:
// the mail's header as it came, its text decoded, its attachments as the entry's mode says.
struct DecoderToGateway : Decoder {
    void SetUp() override {
        Decoder::SetUp();
        g_config.accounts.assign(1, MailAccount{});
        g_config.accounts[0].set_domain("example.org");
        action_word = ACTION_MAIL_POLL; // the gateway takes mail of unknown senders only in a mail poll
    }
    // The gateway configuration is unloaded while the test's folders are still set; the base
    // fixture takes them down afterwards. The accounts need clearing here, as the base does not
    // restore them.
    void TearDown() override {
        action_word = 0;
        unload_gateway_config();
        g_config.accounts.clear();
        Decoder::TearDown();
    }
    // Writes a gateway configuration to disk with one entry and the given rules. It is unloaded
    // before and after: the gateway keeps a loaded copy, and without the second call the next mail
    // could be judged by older settings.
    void configure(int mode, std::vector<RuleList> rules = {}) {
        unload_gateway_config();
        GatewayConfig out;
        out.set_gateway_flags(0x20);
        out.akas.push_back({0, 2, 5020, 999, 0});
        out.rules1 = std::move(rules);
        auto e = std::make_unique<GatewayEntry>();
        e->set_type_byte(1 | 1u << 4);
        e->set_attachment_mode(unsigned(mode));
        // Bit 0 is the single account of this fixture. Together with its domain the name "gw"
        // makes the host gw.example.org, to which the test mails are addressed.
        e->set_account_mask(1);
        e->lines[2] = "gw";
        out.entries.push_back(std::move(e));
        ASSERT_EQ(save_gateway_config(&out), 1);
        unload_gateway_config();
    }
    // The mail through the dispatch: 1 consumed, 0 kept.
    int dispatch(const std::string& mail) {
        // Unlike decode(), this goes through the real classification: nothing is preset but the
        // polled account, so the recipient's name has to lead the mail to the gateway by itself.
        std::string path = home + "/incoming.eml";
        write_text(path, mail);
        BufferedFile* f = file_open(path.c_str(), "rb");
        PickupContext context;
        context.account = &g_config.accounts[0];
        int r = process_incoming_email(&context, f, 1, 1);
        file_close(f);
        return r;
    }
    // The packets the gateway wrote (into the secure inbound), joined; the files of the inbound by name.
    std::string packets(std::vector<std::string>* others = nullptr) {
        // The gateway keeps its packets open during a run to add further messages. They must be
        // closed before they are read, or the end of the text could be missing.
        gateway_close_run_packets();
        std::string all;
        for (const auto& [name, content] : files_in(secure))
            all += content;
        if (others)
            for (const auto& [name, content] : received())
                others->push_back(name);
        return all;
    }
    // Packets go to one folder and attachments to the other, so both have to be empty before a
    // case.
    void empty_inbounds() {
        for (const std::string& dir : {inbound, secure}) {
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
        }
    }
};

TEST_F(DecoderToGateway, TextInEachFormReachesTheGatewayWhole) {
    // Reply-To differs from From on purpose. The gateway then writes REPLYADDR with the first and
    // REPLYALSO with the second, which proves that it saw both header lines.
    const std::string head = "From: Petr <petr@example.net>\nTo: ivan@gw.example.org\nSubject: t\n"
                             "Reply-To: Replies <replies@example.net>\n";
    // The text part has an encoded character and a soft line break: "text=" and " goes on" must
    // become one line, and "=E9" the byte 0xE9. The preamble and the boundary lines belong to no
    // part. The attachment holds a control character to show that it is stored byte for byte.
    const std::string with_file = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
                                  "preamble\n--b1\nContent-Type: text/plain; charset=iso-8859-1\n"
                                  "Content-Transfer-Encoding: quoted-printable\n\nthe caf=E9 text=\n goes on\n--b1\n"
                                  "Content-Type: application/octet-stream; name=\"a.bin\"\n"
                                  "Content-Transfer-Encoding: base64\n\n" +
                                  base64_lines("attached bytes\x01\n") + "--b1--\n";
    struct Case {
        const char* label;
        std::string mail; // after the head
        // With mode 0 an attachment is stored in the inbound and the text says so; with mode 2 it
        // is dropped and the text says that instead. The cases without an attachment use 1.
        int mode;
        std::vector<std::string> text; // in the packet
        std::vector<std::string> absent;
        std::vector<std::string> files; // stored in the inbound
    } cases[] = {
        {.label = "7bit", .mail = "\nhello there\nsecond line\n", .mode = 1,
         .text = {"hello there\rsecond line\r"}, .absent = {}, .files = {}},
        {.label = "8bit",
         .mail = "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\ncaf\xe9\n",
         .mode = 1, .text = {"caf\xe9\r", "\x01" "CHRS: LATIN-1 2\r"}, .absent = {}, .files = {}},
        {.label = "quoted-printable", .mail = "Content-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak =3D x\n",
         .mode = 1, .text = {"softbreak = x\r"}, .absent = {"=3D"}, .files = {}},
        {.label = "base64", .mail = "Content-Transfer-Encoding: base64\n\naGVsbG8gYmFzZTY0Cg==\n", .mode = 1,
         .text = {"hello base64\r"}, .absent = {}, .files = {}},
        {.label = "base64 with characters outside the alphabet",
         .mail = "Content-Transfer-Encoding: base64\n\naGVs!bG8g*YmFz\x01ZTY0\nIG5v-dyB3 aG9sZQ==\n", .mode = 1,
         .text = {"hello base64 now whole"}, .absent = {}, .files = {}},
        {.label = "multipart, attachments stored", .mail = with_file, .mode = 0,
         .text = {"the caf\xe9 text goes on\r", "[File a.bin attached]", "\x01" "CHRS: LATIN-1 2\r"},
         .absent = {"Content-Type", "b1"}, .files = {"a.bin"}},
        {.label = "multipart, attachments not stored", .mail = with_file, .mode = 2,
         .text = {"the caf\xe9 text goes on\r", "[File a.bin not stored]"}, .absent = {"Content-Type", "YXR0"},
         .files = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        empty_inbounds();
        configure(c.mode);
        EXPECT_EQ(dispatch(head + c.mail), 1);
        std::vector<std::string> others;
        std::string p = packets(&others);
        for (const std::string& t : c.text)
            EXPECT_NE(p.find(t), std::string::npos) << t << "\n" << p;
        for (const std::string& t : c.absent)
            EXPECT_EQ(p.find(t), std::string::npos) << t << "\n" << p;
        // The header reached the gateway: its reply kludges.
        EXPECT_NE(p.find("\x01REPLYADDR replies@example.net\r\x01REPLYALSO petr@example.net\r"), std::string::npos)
            << p;
        // Compared as a whole, so an unexpected file in the inbound fails the case just as a
        // missing one does.
        EXPECT_EQ(others, c.files);
        if (!c.files.empty()) {
            EXPECT_EQ(read_text(inbound + c.files[0]), "attached bytes\x01\n");
            EXPECT_NE(p.find(inbound + c.files[0]), std::string::npos) << "a file-attach message";
        }
    }
}

TEST_F(DecoderToGateway, TheGatewaysAnswerDecidesWhetherTheMailStays) {
    // A rule list with one pattern for the subject. The kind decides what a match means: by the
    // results below, kind 0 refuses the mail for good and kind 1 refuses it for now.
    auto list = [](unsigned kind, const char* subject) {
        RuleList l;
        l.set_kind(kind);
        l.rules.push_back(make_match_rule(0x02, subject));
        return l;
    };
    std::vector<RuleList> rules;
    rules.push_back(list(0, "*drop*"));
    rules.push_back(list(1, "*keep*"));
    configure(1, std::move(rules));
    const std::string head = "From: Petr <petr@example.net>\nTo: ivan@gw.example.org\n";
    EXPECT_EQ(dispatch(head + "Subject: drop me\n\ntext\n"), 1) << "refused for good: consumed";
    EXPECT_EQ(dispatch(head + "Subject: keep me\n\ntext\n"), 0) << "refused for now: kept";
    // Neither refused mail may leave anything in a packet. The call also closes the packets, so
    // the next mail starts a new one.
    EXPECT_TRUE(packets().empty());
    // A packet that cannot be written keeps the mail for the next pickup.
    g_config.set_secure_inbound_dir((home + "/missing/").c_str());
    EXPECT_EQ(dispatch(head + "Subject: fine\n\ntext\n"), 0);
    // With the folder back, the same mail goes through. This shows that the failed attempt before
    // it left nothing behind that would block the next pickup.
    g_config.set_secure_inbound_dir(secure.c_str());
    EXPECT_EQ(dispatch(head + "Subject: fine\n\ntext\n"), 1);
    EXPECT_NE(packets().find("text\r"), std::string::npos);
}

} // namespace
