// The check value of a file sent as e-mail, from what the queue knows of the entry and the file.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/crypto/transfer.h"
#include "core/os/util.h"
#include "mailer/queue/queue.h"

#include <cstring>
#include <string>

// Gathers what queue entry and file say of a transfer into one TransferCheckInput and returns the
// value that transfer_check_compute makes of it. Entry and file may each be null: the texts they
// would supply stay empty and the size stays 0.
uint32_t transfer_check_value(const QueueEntry* entry, const QueueRecord* file, const char* ftn_date,
                              const char* transfer_id) {
    const NodeRecord* node = entry ? entry->node : nullptr;
    std::string password, name;
    char node_address[FTN_ADDRESS_TEXT] = "", own_address[FTN_ADDRESS_TEXT] = "";
    if (node) {
        name = node->name;
        // A local copy of the record, so that it can be wiped once the tag has been taken out of
        // it.
        std::vector<uint8_t> send = node->send.bytes;
        std::optional<NodeMailSettings> m = cfg_view<NodeMailSettings>(send);
        if (node->send_kind() == NODE_KIND_MAIL && m)
            password.assign(m->subject_tag(), strnlen(m->subject_tag(), NodeMailSettings::subject_tag_size));
        explicit_bzero(send.data(), send.size());
        if (!node->addresses.empty()) {
            format_address(node_address, &node->addresses[0]);
            format_address(own_address, select_aka_for(&node->addresses[0]));
        }
    }
    std::string file_name;
    uint32_t size = 0;
    if (file && file->type() == QREC_SENT_FILE) {
        file_name = file->send_name ? file->send_name : "";
        size = file->sent_size();
    } else if (file && file->type() == QREC_FILE_TO_SEND) {
        // Without a send name the last part of the path serves; with neither, the name stays
        // empty.
        file_name = file->send_name ? file->send_name : file->path ? path_base_name(file->path) : "";
        size = file->file_size();
    }
    TransferCheckInput in{};
    // The input only points into the local strings, so they must stay unchanged until the value is
    // computed.
    in.password = password.c_str();
    in.node_name = name.c_str();
    in.own_name = g_config.sysop_name(); // the name at 13, which the Trans-From header carries
    in.node_address = node_address;
    in.own_address = own_address;
    in.file_name = file_name.c_str();
    in.file_size = size;
    in.file_date = ftn_date;
    in.transfer_id = transfer_id;
    uint32_t value = transfer_check_compute(in);
    // Wiped only now, because in.password pointed at this text during the computation.
    explicit_bzero(password.data(), password.size());
    return value;
}
