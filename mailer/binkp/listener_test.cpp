// The binkp listener's part of server.tav: its record and the listen-address line after it.
#include "core/config/config.h"
#include "core/config/servers.h"
#include "mailer/binkp/listener.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BinkpListenerLoad, ListenLinesOfAnyLength) {
    TempDir home;
    config_set_home(home.path.c_str());
    const struct {
        size_t length;
        size_t kept; // the file is read whole: the line with it
    } cases[] = {
        {.length = 20, .kept = 20},
        {.length = 511, .kept = 511},
        {.length = 512, .kept = 512},
        {.length = 600, .kept = 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string line(c.length, '1');
        write_text(home / "server.tav", std::string(SERVER_HEAD_SIZE + BINKP_LISTENER_SIZE, '\0') + line + "\r\n");
        BinkpListenerConfig config;
        std::string addresses;
        ASSERT_EQ(binkp_listener_load(&config, &addresses), 1);
        EXPECT_EQ(addresses, line.substr(0, c.kept));
    }
}

} // namespace
