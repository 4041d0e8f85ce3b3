// tavw_screens_home HOME: a home for the key screens under tmux: the console on, an own address, a node,
// one event, servers configured but not running, and a poll history file of three sessions.
#include "core/config/config.h"
#include "core/config/events.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"
#include "core/config/writer.h"
#include "core/log/history.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: tavw_screens_home HOME\n");
        return 2;
    }
    std::string home = argv[1];
    config_set_home(home.c_str());
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.set_console_on(1);
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    g_config.set_poll_history_file((home + "/poll.his").c_str());
    g_config.set_send_history_file((home + "/send.his").c_str());
    NodeRecord node;
    FtnAddress address{0, 2, 5020, 123, 0};
    node_set_identity(&node, &address, 1, "Screen Peer");
    g_nodes.nodes.push_back(node);
    if (!save_general_config()) return 1;

    // POP3 without mail.tav: listed, and it stops at once when started. No ident: it would take port 113.
    ServerConfig head;
    head.set_pop3_on(1);
    if (!save_server_config(head)) return 1;

    EventList events;
    events.records.resize(2);
    EventRecord& e = events.records[0];
    e.set_letter('B');
    e.set_day_mask(0x3E); // Monday to Friday
    e.set_hour(23);
    e.set_minute(59);
    e.set_flags(EVF_DISABLED);
    e.set_command("-f -s");
    std::vector<uint8_t> image = events_to_image(events);
    FILE* f = fopen((home + "/events.tav").c_str(), "wb");
    if (!f || fwrite(image.data(), 1, image.size(), f) != image.size()) return 1;
    fclose(f);

    HistorySettings settings;
    history_configure(settings);
    const struct {
        uint16_t node;
        uint32_t received, sent;
    } sessions[] = {{123, 0, 4096}, {124, 3 << 20, 100}, {125, 512, 0}};
    for (const auto& s : sessions) {
        HistoryRecord r;
        history_record_start(&r, 7);
        r.set_address(2, 5020, s.node, 0);
        r.add_received(s.received);
        r.add_sent(s.sent);
        if (!history_write((home + "/poll.his").c_str(), &r)) return 1;
    }
    return 0;
}
