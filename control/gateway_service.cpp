// The gateway's table before the program fills it: no gateway, nothing loaded, nothing to unload.
#include "control/services.h"

namespace {
void no_gateway() {}
int no_news_servers() {
    return 0;
}
} // namespace

GatewayServices gateway_services = {no_gateway, no_gateway, no_news_servers, nullptr, nullptr, nullptr};
