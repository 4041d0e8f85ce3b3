// The table of services that control calls through, so that tests can put recording versions in.
#include "control/services.h"

#include "core/os/os.h"

#include <atomic>
#include <cstdint>

namespace {

// Filled before any thread starts and replaced only by tests between runs; the members are read often.
ControlServices table{};

void route_event(int letter) {
    if (outbound_services.route_set_current_event) outbound_services.route_set_current_event(letter);
}

} // namespace

MailServerServices mail_server_services{};

int mail_servers_start_configure(uint32_t mask) {
    if (!mail_server_services.configure) return 0;
    // The mask travels as the thread's argument, by value.
    return thread_start(mail_server_services.configure, 8192, reinterpret_cast<void*>(uintptr_t(mask)));
}

void mail_servers_stop() {
    if (mail_server_services.stop) mail_server_services.stop();
}

ControlServices control_services_install(const ControlServices* services) {
    ControlServices old = table;
    table = services ? *services : ControlServices{};
    return old;
}

ControlServices control_services_real() {
    return ControlServices{
        .route_set_current_event = route_event,
        .tavfix_command = tavfix_command,
    };
}

void service_route_set_current_event(int letter) {
    if (table.route_set_current_event) table.route_set_current_event(letter);
}

void service_tavfix_command(const char* line, NodeRecord* node, void* reply) {
    if (table.tavfix_command) table.tavfix_command(line, node, reply);
}
