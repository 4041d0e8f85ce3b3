// The file commands of the script language (fetching, sending, deleting, waiting, mirroring) come
// with the FTP transport tasks. Until then each does nothing and reports nothing done.
#include "mailer/ftp/script.h"

int script_get(FtpScriptContext*, const PatternLists*, NodeRecord*, int, int) {
    return 0;
}
int script_put(FtpScriptContext*, const PatternLists&, void*, NodeRecord*, ScriptResult* result) {
    result->queue_outcome = 0;
    return 0;
}
int script_lput(FtpScriptContext*, const PatternLists*, void*, const char*, int, int) {
    return 0;
}
int script_delete(FtpScriptContext*, const PatternLists*, int) {
    return 0;
}
int script_ldel(FtpScriptContext*, const PatternLists*, const char*, int) {
    return 0;
}
int script_lcd(FtpScriptContext*, const char*) {
    return 1;
}
int script_create(FtpScriptContext*, const char*, NodeRecord*) {
    return 0;
}
int script_check_flags(FtpScriptContext*, const PatternLists&) {
    return 0;
}
int script_wait(FtpScriptContext*, const PatternLists&, const char*) {
    return 0;
}
int script_lwait(FtpScriptContext*, const PatternLists&) {
    return 0;
}
int script_mirror(NodeRecord*, FtpScriptContext*, int, const PatternLists*, int) {
    return 0;
}
int script_update(NodeRecord*, FtpScriptContext*, const PatternLists&, int) {
    return 0;
}
