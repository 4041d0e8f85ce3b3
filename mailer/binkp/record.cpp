/*
 * Copies time-out, block size and domain from a stored record into a session's settings through
 * one shared helper; each entry point then adds the field only its side uses.
 */
#include "mailer/binkp/record.h"

namespace {

void common(uint8_t timeout, uint16_t block, const char* domain, size_t width, BinkpSettings* settings) {
    if (timeout) settings->timeout_seconds = timeout;
    settings->block_size = block;
    // A domain filling its whole field needs no NUL, since strnlen stops at width.
    std::string d(domain, strnlen(domain, width));
    if (!d.empty()) settings->domain = d;
}

} // namespace

void binkp_settings_from_node(const NodeBinkpSettings& record, BinkpSettings* settings) {
    common(record.timeout_seconds(), record.block_size(), record.domain(), record.domain_size, settings);
    settings->nr_asked = record.nr_asked();
}

void binkp_settings_from_listener(const BinkpListenerConfig& listener, BinkpSettings* settings) {
    common(listener.timeout_seconds(), listener.block_size(), listener.domain(), listener.domain_size, settings);
    settings->policy = uint8_t(listener.caller_policy());
}
