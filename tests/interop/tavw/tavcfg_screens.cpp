// tavcfg_screens SOURCE SCENARIO LOG: compiles SOURCE into ./tavcfg.dat and runs test screens on the
// terminal; every return of screen_run goes to LOG as "r=R current=C" with the variables the screen
// changed. Scenarios: hidden (items 2 and 3 hidden), shown, fields, letters (a caller with wrong letters).
#include "tavcfg/cfglang.h"
#include "tavcfg/screen.h"
#include "tavcfg/widgets.h"

#include "core/console/console.h"
#include "core/lang/compiler/cfgdat_compiler.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// The message file is built and loaded before the console starts, so source errors still reach a
// plain stderr. After that the log alone tells what happened.
int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "Usage: tavcfg_screens SOURCE SCENARIO LOG\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    CfgdatSource src;
    std::vector<uint8_t> image;
    std::string why;
    if (!cfgdat_parse_source(argv[1], text.str(), &src, &why) || !cfgdat_build(src, &image, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    FILE* dat = fopen("tavcfg.dat", "wb");
    // The file must be closed, with its last buffered bytes written, before the messages are
    // loaded.
    if (!dat || fwrite(image.data(), 1, image.size(), dat) != image.size() || fclose(dat) != 0) return 1;
    if (cfglang_load_messages_checked() != 0) return 1;
    FILE* log = fopen(argv[3], "w");
    if (!log) return 1;
    setvbuf(log, nullptr, _IOLBF, 0);
    scheme_set(&builtin_schemes[SCHEME_ORIGINAL]);
    scheme_apply_to_console(1);
    cfg_console_hooks_install();
    if (!console_init("tavcfg screens")) return 1;
    window_system_init();
    console_cursor(1);
    std::string scenario = argv[2];
    ScreenDescriptor d;
    // Outlives the loops below, so the return that ended a loop, zero or negative, is logged in
    // the "end" line.
    int r;
    if (scenario == "hidden" || scenario == "shown") {
        // Both are 1 for "shown" and 0 for "hidden". The screen gets references, so they must live
        // as long as the loop.
        int32_t two = scenario == "shown", three = scenario == "shown";
        ScreenVars vars = {sv_int_ref(&two), sv_int_ref(&three)};
        while ((r = screen_run(1, &d, vars)) > 0)
            fprintf(log, "r=%d current=%d\n", r, d.current);
    } else if (scenario == "fields") {
        uint8_t level = 7;
        // Room for seven characters and the terminating zero; the size is handed over with the
        // buffer.
        char name[8] = "";
        int checks = 0;
        ScreenVars vars = {sv_byte(&level), sv_text(name, sizeof name),
                           sv_call([&](ScreenWord t, ScreenWord, ScreenWord) {
                               checks++;
                               // The argument arrives as a plain machine word and is really the
                               // address of the field's text.
                               fprintf(log, "check %s\n", (const char*)t);
                               // Compares contents, not addresses: "bad" gives 1, while "Bad" or
                               // an empty text gives 0.
                               return (ScreenWord)(std::string((const char*)t) == "bad");
                           })};
        while ((r = screen_run(2, &d, vars)) > 0)
            fprintf(log, "r=%d current=%d level=%d name=%s\n", r, d.current, level, name);
        // The loop body is skipped for the last return, so the final values need a line of their
        // own.
        fprintf(log, "level=%d name=%s checks=%d\n", level, name, checks);
    } else {
        // Screen 1 gets two integer references in the branch above; here it gets one plain
        // integer, and is run only once. Any scenario name not handled above ends up here.
        r = screen_run(1, &d, {sv_int(1)});
    }
    fprintf(log, "end r=%d\n", r);
    windows_close_all();
    console_shutdown();
    fclose(log);
    // Exit code 0 says only that the run came to its end; the screen's own result is in the log.
    return 0;
}
