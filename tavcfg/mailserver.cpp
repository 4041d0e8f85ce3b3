// The mail server editor and the mail user editor.
#include "tavcfg/servers.h"
#include "tavcfg/cfglang.h"

#include "core/console/widgets.h"

ScreenWord edit_mail_server(ScreenWord, ScreenWord, ScreenWord) {
    message_box_wait_key("%s", cfg_message(6));
    return 0;
}
