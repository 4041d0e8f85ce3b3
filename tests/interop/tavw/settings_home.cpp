// tavw_settings_home HOME SETTING...: changes a made home's general.tav. Settings:
//   nodelist ADDRESS PORT  a Version 7 nodelist index in HOME/nodelist/ that lists the node ADDRESS
//                          (zone:net/node) as IBN on 127.0.0.1:PORT, and the queue asking the nodelist
//   rescan SECONDS         the outbound rescan interval
//   flavour BYTE           the flavour rule byte (general.tav byte 1553, decimal)
//   keep-packets 0|1       packet scans leave packets unchanged (general.tav byte 1560 bit 2)
//   outbound               a Binkley-style outbound in HOME/outbound/
//   ftp-node ADDRESS HOST DIR  a node (zone:net/node) polled and sent to by FTP as anonymous at HOST, in DIR
//   ftp-link ADDRESS HOST POLL_DIR SEND_DIR  the same with a directory each way and receipts tracked both
//                          ways (manifests, one report per receipt)
//   aka ADDRESS            the own address (zone:net/node)
//   history                the session-history files HOME/poll.his and HOME/send.his
//   dialup ENTRY           dial-up on with automatic dialling, "wdialup.tav" naming the phonebook entry
//   listener PORT          the binkp listener on 127.0.0.1:PORT ("server.tav")
//   keepalive SECONDS      the keep-alive look-up interval (general.tav byte 1342)
//   event LETTER H:MM PROGRAM  an event on every day at H:MM that runs PROGRAM, saved as tavcfg saves one
#include "core/config/config.h"
#include "core/config/dialup.h"
#include "core/config/events.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"
#include "core/config/writer.h"
#include "core/ftn/address.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, unsigned v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

bool write_file(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(out);
}

// Version 7 base-40 packing of a text of the table's characters, padded with blanks.
Bytes v7_pack(std::string text) {
    static const char digits[] = " EANROSTILCHBDMUGPKYWFVJXZQ-'0123456789";
    while (text.size() % 3)
        text += ' ';
    auto digit = [](char c) {
        const char* p = strchr(digits, c);
        return p && c ? unsigned(p - digits) : 0u;
    };
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 3) {
        unsigned v = digit(text[i]) * 1600 + digit(text[i + 1]) * 40 + digit(text[i + 2]);
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

// nodex.ndx with one leaf (the root) holding the node, nodex.dat with its record, nodex.dtp with its
// raw line.
bool write_v7(const std::string& dir, const FtnAddress& a, const std::string& line) {
    Bytes dtp = {1, 0, 0, 5, 0}; // lines at 5 + offset
    put16(dtp, dtp.size(), unsigned(line.size()));
    dtp.insert(dtp.end(), line.begin(), line.end());
    const std::string system = "LOOPBACK", sysop = "BINKD PEER", location = "LOCAL", phone = "-UNPUBLISHED-";
    Bytes packed = v7_pack(system + sysop + location + "00000000");
    Bytes dat(22, 0);
    put16(dat, 0, a.zone);
    put16(dat, 2, a.net);
    put16(dat, 4, a.node);
    dat[15] = uint8_t(phone.size());
    dat[17] = uint8_t(system.size());
    dat[18] = uint8_t(sysop.size());
    dat[19] = uint8_t(location.size());
    dat[20] = uint8_t(packed.size());
    dat.insert(dat.end(), phone.begin(), phone.end());
    dat.insert(dat.end(), packed.begin(), packed.end());
    Bytes ndx;
    put16(ndx, 0, 512);
    put32(ndx, 2, 1);
    ndx.resize(512);
    Bytes leaf(512, 0);
    put32(leaf, 0, 0xFFFFFFFF);
    put16(leaf, 12, 1);
    put16(leaf, 16, 100); // key offset
    put16(leaf, 18, 6);   // key length: no point
    put32(leaf, 20, 0);   // record offset in nodex.dat
    put16(leaf, 100, a.zone);
    put16(leaf, 102, a.net);
    put16(leaf, 104, a.node);
    ndx.insert(ndx.end(), leaf.begin(), leaf.end());
    return write_file(dir + "nodex.ndx", ndx) && write_file(dir + "nodex.dat", dat) && write_file(dir + "nodex.dtp", dtp);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "Usage: tavw_settings_home HOME SETTING...\n");
        return 2;
    }
    config_set_home(argv[1]);
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    for (int i = 2; i < argc; i++) {
        std::string word = argv[i];
        if (word == "nodelist" && i + 2 < argc) {
            FtnAddress a{};
            unsigned zone, net, node;
            if (sscanf(argv[i + 1], "%u:%u/%u", &zone, &net, &node) != 3) return 2;
            a.zone = uint16_t(zone);
            a.net = uint16_t(net);
            a.node = uint16_t(node);
            std::string dir = std::string(argv[1]) + "/nodelist/";
            mkdir(dir.c_str(), 0700);
            std::string line = ",";
            line += std::to_string(node) + ",127.0.0.1,Loopback,Binkd_Peer,-Unpublished-,300,IBN:" + argv[i + 2];
            if (!write_v7(dir, a, line)) return 1;
            g_config.set_nodelist_dir(dir.c_str());
            g_config.set_nodelist_destinations(1);
            i += 2;
        } else if (word == "rescan" && i + 1 < argc) {
            g_config.set_rescan_interval(unsigned(atoi(argv[++i])));
        } else if (word == "outbound") {
            std::string dir = std::string(argv[1]) + "/outbound/";
            mkdir(dir.c_str(), 0700);
            g_config.set_mailer_kind(1); // Binkley-style
            g_config.set_outbound_dir(dir.c_str());
        } else if ((word == "ftp-node" && i + 3 < argc) || (word == "ftp-link" && i + 4 < argc)) {
            bool link = word == "ftp-link";
            unsigned zone, net, node;
            if (sscanf(argv[i + 1], "%u:%u/%u", &zone, &net, &node) != 3) return 2;
            FtnAddress a[1] = {{0, uint16_t(zone), uint16_t(net), uint16_t(node), 0}};
            NodeRecord n;
            node_set_identity(&n, a, 1, "FTP peer");
            n.set_kinds(NODE_KIND_FTP, NODE_KIND_FTP);
            n.set_node_id(0x4000u + node);
            if (link) {
                n.set_tracks_receipts(1);
                n.set_receipt_mode(1);
                n.set_receipt_hours(24);
            }
            for (NodeTransportRecord* side : {&n.poll, &n.send}) {
                side->bytes.assign(NodeFtpSettings::size, 0);
                auto f = side->ftp();
                f->set_host(argv[i + 2]);
                f->set_user("anonymous");
                f->set_remote_dir(argv[i + (link && side == &n.send ? 4 : 3)]);
            }
            for (int sub = 0; sub < NODE_SUBRECORDS; sub++)
                n.mark_changed(sub);
            g_nodes.nodes.push_back(std::move(n));
            i += link ? 4 : 3;
        } else if (word == "aka" && i + 1 < argc) {
            unsigned zone, net, node;
            if (sscanf(argv[++i], "%u:%u/%u", &zone, &net, &node) != 3) return 2;
            g_config.akas = {FtnAddress{0, uint16_t(zone), uint16_t(net), uint16_t(node), 0}};
        } else if (word == "history") {
            g_config.set_poll_history_file((std::string(argv[1]) + "/poll.his").c_str());
            g_config.set_send_history_file((std::string(argv[1]) + "/send.his").c_str());
        } else if (word == "dialup" && i + 1 < argc) {
            g_config.set_dial_up(1);
            g_config.set_auto_dial(1);
            DialupConfig d;
            d.set_entry(argv[++i]);
            if (!save_dialup_config(d)) return 1;
        } else if (word == "keep-packets" && i + 1 < argc) {
            g_config.set_keep_scanned_packets(unsigned(atoi(argv[++i])));
        } else if (word == "spool" && i + 1 < argc) {
            // The outgoing mail spool sent through one SMTP account on 127.0.0.1:PORT.
            std::string dir = std::string(argv[1]) + "/spool/";
            mkdir(dir.c_str(), 0700);
            g_config.set_send_mail_dir(dir.c_str());
            g_config.set_sends_mail(1);
            g_config.set_mail_out_accounts(1);
            g_config.accounts.assign(1, MailAccount{});
            g_config.accounts[0].set_name("spool");
            g_config.accounts[0].set_from_user("tav");
            g_config.accounts[0].set_domain("example.org");
            g_config.accounts[0].set_server(("127.0.0.1:" + std::string(argv[++i])).c_str());
        } else if (word == "listener" && i + 1 < argc) {
            ServerFile f;
            if (load_server_file(&f) < 0) return 1;
            f.binkp_on_file = true;
            f.head.set_binkp_on(1);
            f.binkp.set_port(uint32_t(atoi(argv[++i])));
            f.listen = "127.0.0.1";
            if (!save_server_file(f)) return 1;
        } else if (word == "keepalive" && i + 1 < argc) {
            g_config.set_keepalive_seconds(uint8_t(atoi(argv[++i])));
        } else if (word == "event" && i + 3 < argc) {
            int hour, minute;
            if (sscanf(argv[i + 2], "%d:%d", &hour, &minute) != 2) return 2;
            load_events();
            if (g_events.records.empty()) g_events.records.resize(1);
            EventRecord e;
            e.set_letter(uint8_t(argv[i + 1][0]));
            e.set_hour(uint8_t(hour));
            e.set_minute(uint8_t(minute));
            e.set_day_mask(0x7F);
            e.set_command(argv[i + 3]);
            e.set_flags(EVF_PROGRAM | EVF_RECOMPUTE);
            g_events.records.insert(g_events.records.end() - 1, e);
            if (!save_events()) return 1;
            i += 3;
        } else if (word == "flavour" && i + 1 < argc) {
            g_config.set_flavour_flags(uint8_t(atoi(argv[++i])));
        } else {
            fprintf(stderr, "tavw_settings_home: unknown setting %s\n", argv[i]);
            return 2;
        }
    }
    return save_general_config() ? 0 : 1;
}
