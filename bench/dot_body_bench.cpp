// A dot-terminated body of 1 GiB (every fourth line dot-stuffed) over loopback through receive_dot_body
// into a file, against a plain recv-and-write loop of the same bytes in the same run. The ratio printed
// at the end counts.
#include "core/file/file.h"
#include "core/net/connection.h"
#include "core/net/socket.h"
#include "mail/mime/dot_body.h"

#include "bench/bench_util.h"
#include "bench/ratio_reporter.h"

#include <fcntl.h>
#include <thread>

namespace {

const size_t TOTAL = size_t(1) << 30;
const char* const OUT = "dot_body_bench.out"; // in the working directory: a disk file system

// 64 KiB of CR LF lines, every fourth one beginning with a doubled dot.
std::string block() {
    std::string b;
    for (int i = 0; b.size() < 65536 - 100; i++)
        b += (i % 4 == 0 ? ".." : "") + std::string("line ") + std::to_string(i) + " of a body that a news server sends\r\n";
    return b;
}

std::pair<int, int> loopback_pair() {
    for (uint16_t port = 42000;; ++port) {
        ListenerSet* set = listener_set_open(port, "127.0.0.1");
        if (!set) continue;
        int client = sock_connect(("127.0.0.1:" + std::to_string(port)).c_str(), 0, nullptr);
        int server = -1;
        while (server < 0 && listener_set_wait(set, deadline_make(500))) server = listener_set_accept(set, nullptr, nullptr);
        listener_set_close(set);
        return {client, server};
    }
}

// The sender: whole blocks up to TOTAL, then the end line.
void send_body(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string b = block();
    for (size_t done = 0; done < TOTAL; done += b.size())
        if (send(fd, b.data(), b.size(), MSG_NOSIGNAL) != ssize_t(b.size())) break;
    send(fd, ".\r\n", 3, MSG_NOSIGNAL);
    close(fd);
}

void plain_loop(benchmark::State& state) {
    for (auto _ : state) {
        auto [a, b] = loopback_pair();
        fcntl(b, F_SETFL, fcntl(b, F_GETFL) & ~O_NONBLOCK);
        std::thread sender(send_body, a);
        int out = open(OUT, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = recv(b, buf.data(), buf.size(), 0);
            if (n <= 0 || write(out, buf.data(), size_t(n)) != n) break;
        }
        close(out);
        sender.join();
        close(b);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TOTAL));
}

void dot_body(benchmark::State& state) {
    for (auto _ : state) {
        auto [a, b] = loopback_pair();
        std::thread sender(send_body, a);
        NetConnection* conn = net_connection_from_socket(b);
        NetLineReader reader;
        net_line_reader_init(&reader, conn);
        BufferedFile* out = file_open(OUT, "wcb65536Cs");
        std::vector<char> buf(65536);
        int r = receive_dot_body(&reader, out, buf.data(), buf.size(), 60, nullptr, nullptr, nullptr);
        file_close(out);
        if (r != DOT_OK) state.SkipWithError("receive_dot_body failed");
        sender.join();
        net_close(&conn);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TOTAL));
}

BENCHMARK(plain_loop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(dot_body)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    net_set_timeouts(6000, 6000);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    unlink(OUT);
    printf("receive_dot_body into a file / plain recv and write: %.2f (aim at least 0.80)\n",
           reporter.ratio("dot_body/iterations:3/real_time", "plain_loop/iterations:3/real_time"));
    return 0;
}
