// pkt_scan_messages over a packet of 20,000 messages (type 2+, netmail with kludges), keeping every
// message and taking every message; crashmail's toss of the same packet is timed beside it for
// reference. The figures printed at the end count.
#include "mailer/packet/packet.h"

#include "bench/ratio_reporter.h"
#include "core/config/config.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each benchmark multiplies its iterations by this for items_per_second, so the packet must hold
// exactly this many messages for the rates to be right.
const int MESSAGES = 20000;

// The static is filled on the first call, so every later call returns the same directory, which
// main removes at the end. mkdtemp writes the chosen name into its argument, so the template is a
// writable array.
std::string work_dir() {
    static std::string dir = [] {
        char t[] = "/tmp/corvane-pktbench-XXXXXX";
        return std::string(mkdtemp(t));
    }();
    return dir;
}

// Builds the packet once and keeps it in memory, so each put_packet writes identical bytes for our
// scan and for crashmail.
const std::string& packet_bytes() {
    static std::string bytes = [] {
        std::string path = work_dir() + "/build.pkt";
        BufferedFile* f = file_open(path.c_str(), "w+bc");
        // The packet goes from 2:5020/2 to 2:5020/1. The destination is the address main sets as
        // our own and the prefs give as AKA, and the password repeats that of the NODE line there;
        // change them together.
        FtnAddress o{0, 2, 5020, 2, 0}, d{0, 2, 5020, 1, 0};
        pkt_write_header(f, PKT_TYPE2PLUS, &o, &d, "PKTPW");
        std::string text;
        // Twelve lines of 59 bytes, each ended by a bare CR, give every message a body of 708
        // bytes.
        for (int line = 0; line < 12; ++line) text += "A line of text in a netmail message, as people write them.\r";
        for (int i = 0; i < MESSAGES; ++i) {
            uint32_t attributes = ATTR_PRIVATE;
            char subject[32];
            snprintf(subject, sizeof subject, "Message %d", i);
            msg_write_header(FORM_PACKED, f, "Point User", "Test Sysop", &attributes, subject, nullptr, &o,
                             &d, nullptr);
            // The extra byte is the string's terminating NUL, which ends the message text in a
            // packed message.
            file_write(text.data(), 1, text.size() + 1, f);
        }
        // Two zero bytes stand where the next message's type would be and mark the end of the
        // packet.
        file_write("\0\0", 1, 2, f);
        file_close(f);
        FILE* in = fopen(path.c_str(), "rb");
        std::string s;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) s.append(buf, n);
        fclose(in);
        unlink(path.c_str());
        return s;
    }();
    return bytes;
}

void put_packet(const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(packet_bytes().data(), 1, packet_bytes().size(), f);
    fclose(f);
}

int keep(FtnMessage*, const FtnAddress*, void*) {
    return 0;
}
int take(FtnMessage*, const FtnAddress*, void*) {
    return 1;
}

// The packet is written once, before the loop: keep returns 0 for every message, so each pass
// scans the same file.
void scan_keep_all(benchmark::State& state) {
    std::string path = work_dir() + "/00000001.pkt";
    put_packet(path);
    for (auto _ : state) pkt_scan_messages(path.c_str(), keep, 0, nullptr);
    state.SetItemsProcessed(int64_t(state.iterations()) * MESSAGES);
}

void scan_take_all(benchmark::State& state) {
    std::string path = work_dir() + "/00000002.pkt";
    for (auto _ : state) {
        state.PauseTiming();
        // Taking every message uses the packet up, so it is put back before each pass with the
        // clock stopped.
        put_packet(path);
        state.ResumeTiming();
        pkt_scan_messages(path.c_str(), take, 0, nullptr);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * MESSAGES);
}

void crashmail_toss(benchmark::State& state) {
    // A skipped run leaves no rate with the reporter, so the ratios against crashmail then print
    // as 0.
    if (std::system("command -v crashmail >/dev/null 2>&1") != 0) {
        state.SkipWithError("crashmail is not installed");
        return;
    }
    std::string t = work_dir() + "/crashmail";
    for (auto _ : state) {
        state.PauseTiming();
        std::system(("rm -rf " + t).c_str());
        // The empty name comes first because it creates the parent of the others.
        for (const char* d : {"", "/inb", "/outb", "/tmp", "/netmail", "/bad"}) mkdir((t + d).c_str(), 0700);
        FILE* p = fopen((t + "/prefs").c_str(), "w");
        // All eight conversions take the same directory; a further path in the text needs a
        // further argument.
        fprintf(p,
                "SYSOP \"Test Sysop\"\nLOGFILE \"%s/log\"\nLOGLEVEL 1\nDEFAULTZONE 2\nINBOUND \"%s/inb\"\n"
                "OUTBOUND \"%s/outb\"\nTEMPDIR \"%s/tmp\"\nCREATEPKTDIR \"%s/tmp\"\nPACKETDIR \"%s/outb\"\n"
                "AKA 2:5020/1\nNODE 2:5020/2 \"\" \"PKTPW\"\nNETMAIL \"NETMAIL\" 2:5020/1 MSG \"%s/netmail\"\n"
                "AREA \"BAD\" 2:5020/1 MSG \"%s/bad\"\n",
                t.c_str(), t.c_str(), t.c_str(), t.c_str(), t.c_str(), t.c_str(), t.c_str(), t.c_str());
        fclose(p);
        put_packet(t + "/inb/00000001.pkt");
        std::string command = "crashmail SETTINGS " + t + "/prefs TOSS >/dev/null 2>&1";
        state.ResumeTiming();
        // The time includes starting the shell and crashmail as well as the toss.
        std::system(command.c_str());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * MESSAGES);
}

// Wall time throughout: crashmail's work happens in a child process.
BENCHMARK(scan_keep_all)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(scan_take_all)->Unit(benchmark::kMillisecond)->UseRealTime();
// Iterations(1) and UseRealTime become part of the run's name,
// "crashmail_toss/iterations:1/real_time", and main looks the rate up by that exact string.
BENCHMARK(crashmail_toss)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Our address and the tables made from it are in place before a scan runs.
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    address_set_tables(g_config.akas, g_config.zone_map, g_config.domains);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printf("pkt_scan_messages keeping all: %.0f messages/s (aim at least 100000); %.1f times crashmail's toss\n",
           reporter.rate("scan_keep_all/real_time"),
           reporter.ratio("scan_keep_all/real_time", "crashmail_toss/iterations:1/real_time"));
    printf("pkt_scan_messages taking all: %.1f times crashmail's toss of the same packet\n",
           reporter.ratio("scan_take_all/real_time", "crashmail_toss/iterations:1/real_time"));
    std::system(("rm -rf " + work_dir()).c_str());
    return 0;
}
