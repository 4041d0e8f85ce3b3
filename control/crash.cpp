// The crash report. It runs inside the signal handler of the faulting thread while the other threads go
// on, so the report itself uses only async-signal-safe calls: its own formatter, write() to the log
// opened afresh, memory read through process_vm_readv (which fails instead of faulting). The saving steps
// after it take locks the crashed thread may hold: a watchdog alarm ends a run that hangs there. The
// nodes.tav write-back needs the heap: after a fault in the allocator (or its checks' abort) it is skipped.
#include "control/crash.h"

#include "control/cycle.h"
#include "control/mainprog.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/log/log.h"
#include "core/os/os.h"

#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <cstdint>
#include <cstring>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

std::atomic<bool> crash_in_progress{false};
constexpr unsigned CRASH_WATCHDOG_SECONDS = 15;
constexpr int CRASH_FRAME_MAX = 64;

// One report line, built without the C library's formatter.
struct Line {
    char text[200];
    int n = 0;
    Line& str(const char* s) {
        while (*s && n < int(sizeof text) - 1)
            text[n++] = *s++;
        text[n] = 0;
        return *this;
    }
    Line& hex(uint64_t v, int width) {
        char digits[17];
        int k = 0;
        do {
            digits[k++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v && k < 16);
        while (k < width && k < 16)
            digits[k++] = '0';
        while (k > 0 && n < int(sizeof text) - 1)
            text[n++] = digits[--k];
        text[n] = 0;
        return *this;
    }
    Line& dec(long v) {
        char digits[24];
        int k = 0;
        bool minus = v < 0;
        unsigned long u = minus ? 0ul - (unsigned long)v : (unsigned long)v;
        do {
            digits[k++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (minus) str("-");
        while (k > 0 && n < int(sizeof text) - 1)
            text[n++] = digits[--k];
        text[n] = 0;
        return *this;
    }
    Line& pointer(uint64_t v) { return str("0x").hex(v, 16); }
};

int log_fd = -1;

void emit(const Line& line) {
    log_crash_line(log_fd, line.text);
}

// Reads our own memory; false where it cannot be read (instead of a second fault).
bool read_memory(uintptr_t address, void* out, size_t size) {
    struct iovec local = {out, size};
    struct iovec remote = {reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(size);
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    }
    return "signal";
}

// The registers of the interrupted context, the instruction and frame pointer for the walk, and whether
// an access was a write (-1 unknown).
struct Machine {
    uintptr_t ip = 0, fp = 0;
    int write_access = -1;
};

Machine dump_registers(const ucontext_t* uc) {
    Machine m;
    if (!uc) return m;
#if defined(__x86_64__)
    const greg_t* r = uc->uc_mcontext.gregs;
    struct Named {
        const char* name;
        int index;
    };
    static const Named rows[][4] = {
        {{"RAX:", REG_RAX}, {"  RBX:", REG_RBX}, {"  RCX:", REG_RCX}, {"  RDX:", REG_RDX}},
        {{"RSI:", REG_RSI}, {"  RDI:", REG_RDI}, {"  RBP:", REG_RBP}, {"  RSP:", REG_RSP}},
        {{"R8: ", REG_R8}, {"  R9: ", REG_R9}, {"  R10:", REG_R10}, {"  R11:", REG_R11}},
        {{"R12:", REG_R12}, {"  R13:", REG_R13}, {"  R14:", REG_R14}, {"  R15:", REG_R15}},
        {{"RIP:", REG_RIP}, {"  EFL:", REG_EFL}, {"", -1}, {"", -1}},
    };
    for (const auto& row : rows) {
        Line line;
        for (const Named& reg : row)
            if (reg.index >= 0) line.str(reg.name).hex(uint64_t(r[reg.index]), 16);
        emit(line);
    }
    m.ip = uintptr_t(r[REG_RIP]);
    m.fp = uintptr_t(r[REG_RBP]);
    m.write_access = (r[REG_ERR] & 2) ? 1 : 0;
#elif defined(__aarch64__)
    const auto& mc = uc->uc_mcontext;
    for (int i = 0; i < 31; i += 4) {
        Line line;
        for (int k = i; k < i + 4 && k < 31; k++) {
            if (k > i) line.str("  ");
            line.str("X").dec(k).str(k < 10 ? ": " : ":").hex(mc.regs[k], 16);
        }
        emit(line);
    }
    Line line;
    line.str("SP: ").hex(mc.sp, 16).str("  PC: ").hex(mc.pc, 16);
    emit(line);
    m.ip = uintptr_t(mc.pc);
    m.fp = uintptr_t(mc.regs[29]);
#endif
    return m;
}

// The instruction addresses the walk met, for the allocator test after it.
uintptr_t frame_ips[CRASH_FRAME_MAX];
int frame_count = 0;

// Frame by frame along the frame pointers: the instruction address and the 48 bytes around it. Ends at a
// return address of 0 or 1, at memory that cannot be read, or where the chain does not go up the stack.
void walk_frames(Machine m) {
    Line head;
    emit(head.str("Attempt a stack trace..."));
    uintptr_t ip = m.ip, fp = m.fp;
    for (int frame = 0; frame < CRASH_FRAME_MAX; frame++) {
        uint8_t bytes[48];
        if (!read_memory(ip - 16, bytes, sizeof bytes)) return;
        frame_ips[frame_count++] = ip;
        Line title;
        emit(title.str("Frame ").dec(frame).str(": CS:").hex(ip, 16));
        for (int row = 0; row < 3; row++) {
            Line dump;
            dump.hex(ip - 16 + uintptr_t(row) * 16, 16).str(" ");
            for (int k = 0; k < 16; k++)
                dump.hex(bytes[row * 16 + k], 2).str(" ");
            emit(dump);
        }
        uintptr_t saved[2]; // the caller's frame pointer, then the return address
        if (!fp || !read_memory(fp, saved, sizeof saved)) return;
        if (saved[1] == 0 || saved[1] == 1) return;
        if (saved[0] <= fp) return;
        ip = saved[1];
        fp = saved[0];
    }
}

// Whether the code at the address belongs to a memory allocator: the C library's or a sanitizer's
// malloc family, or the C++ operators new and delete.
bool in_allocator(uintptr_t ip) {
    Dl_info info;
    if (!ip || !dladdr(reinterpret_cast<void*>(ip), &info) || !info.dli_sname) return false;
    const char* n = info.dli_sname;
    static const char* const prefixes[] = {"_int_", "__libc_m", "__libc_c", "__libc_r", "__libc_f", "tcache", "malloc",
                                           "__interceptor_", "__asan_", "_Znw", "_Zna", "_Zdl", "_Zda"};
    for (const char* p : prefixes)
        if (!strncmp(n, p, strlen(p))) return true;
    static const char* const names[] = {"free", "realloc", "calloc", "cfree", "memalign", "posix_memalign",
                                        "aligned_alloc", "valloc", "pvalloc", "unlink_chunk", "sysmalloc"};
    for (const char* w : names)
        if (!strcmp(n, w)) return true;
    return false;
}

// The heap may be broken: the fault lies in the allocator, or the process aborted (which is how the
// allocator's own checks end; frames inside the C library cannot be walked to tell them apart).
bool heap_suspect(int sig, uintptr_t ip) {
    if (sig == SIGABRT) return true;
    if (in_allocator(ip)) return true;
    for (int i = 0; i < frame_count; i++)
        if (in_allocator(frame_ips[i])) return true;
    return false;
}

void crash_hook(int sig) {
    if (crash_in_progress.exchange(true)) {
        // Another thread is reporting: this one waits for the end it brings.
        for (;;)
            pause();
    }
    crash_report(sig);
}

} // namespace

void crash_report(int sig) {
    alarm(CRASH_WATCHDOG_SECONDS);
    const FatalSignalContext* context = fatal_signal_context();
    const siginfo_t* info = context ? static_cast<const siginfo_t*>(context->info) : nullptr;
    const ucontext_t* uc = context ? static_cast<const ucontext_t*>(context->ucontext) : nullptr;
    log_fd = log_crash_open();

    Line code;
    emit(code.str("Exception code:    ").hex(uint64_t(sig), 1).str(" (").str(signal_name(sig)).str(")"));
    Machine m;
    {
        // The registers come first in the machine description but are logged after the addresses.
        Line address;
        uintptr_t ip = 0;
#if defined(__x86_64__)
        if (uc) ip = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
        if (uc) ip = uintptr_t(uc->uc_mcontext.pc);
#endif
        emit(address.str("Exception address: ").pointer(ip));
    }
    bool access = info && (sig == SIGSEGV || sig == SIGBUS) && info->si_code > 0;
    int write_access = -1;
#if defined(__x86_64__)
    if (uc) write_access = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#endif
    if (access) {
        Line what;
        what.str("Trying to ")
            .str(write_access == 1   ? "write to"
                 : write_access == 0 ? "read from"
                                     : "access")
            .str(": ")
            .pointer(uintptr_t(info->si_addr));
        emit(what);
    }
    if (uc) {
        m = dump_registers(uc);
        walk_frames(m);
    }
    bool save_nodes_file = start_stage != 0;
    if (save_nodes_file && heap_suspect(sig, m.ip)) {
        Line skipped;
        emit(skipped.str("The fault may have broken the heap: nodes.tav is not written back"));
        save_nodes_file = false;
    }
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;

    // What must not be lost. These take the locks of their modules; the watchdog ends a run stuck on one
    // the crashed thread holds. "tavbusy.0" stays: the crashed run's state needs looking at first.
    remove_instance_marker_on_crash();
    if (start_stage == 0) return; // no configuration loaded: nothing of it to save
    release_all_busy_flags();
    if (save_nodes_file && open_nodes_file()) save_nodes();
    save_queue_number();
}

void install_crash_handlers() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    fatal_signal_hook_add(crash_hook, FATAL_CRASH_SIGNALS);
    // After the report the process ends by its signal, not through a handler that was there before.
    fatal_signal_default_end(true);
}
