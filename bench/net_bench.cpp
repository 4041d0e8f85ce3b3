// The socket layer's whole-block calls over loopback against a plain blocking socket loop in the same
// run: 1 GiB through sock_send_all / sock_recv_exact, and through the connection table's
// net_send_all / net_recv_exact. The ratios printed at the end count.
#include "core/net/socket.h"

#include "bench/ratio_reporter.h"
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Exactly 16384 chunks of 64 KiB. sock_calls and connection_calls move whole chunks with no short
// last one, so TOTAL must stay a multiple of CHUNK.
const size_t TOTAL = size_t(1) << 30;
const size_t CHUNK = 64 * 1024;

// A connected loopback pair: {client, server}.
std::pair<int, int> loopback_pair() {
    // Walks up from port 41000 until a listener opens, passing over ports that cannot be had.
    for (uint16_t port = 41000;; ++port) {
        ListenerSet* set = listener_set_open(port, "127.0.0.1");
        if (!set) continue;
        // Connecting before accepting works within one thread: the kernel completes the handshake
        // for the listening socket and queues the connection until it is accepted.
        int client = sock_connect(("127.0.0.1:" + std::to_string(port)).c_str(), 0, nullptr);
        // Stays -1 if the wait gives up first. Each round gets a fresh deadline, and accept is
        // tried again after a wakeup that brought no connection.
        int server = -1;
        while (server < 0 && listener_set_wait(set, deadline_make(500))) server = listener_set_accept(set, nullptr, nullptr);
        listener_set_close(set);
        return {client, server};
    }
}

void plain_loop(benchmark::State& state) {
    for (auto _ : state) {
        auto [a, b] = loopback_pair();
        // Back to blocking: the baseline is the simplest loop a program would write.
        for (int fd : {a, b}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // The sender needs a thread of its own: a blocking send of 1 GiB would fill the socket
        // buffers and stand still with nobody receiving.
        std::thread sender([a] {
            std::vector<char> buf(CHUNK, 'x');
            for (size_t done = 0; done < TOTAL;) {
                // send may take fewer bytes than offered, so done grows by n, and std::min keeps
                // the last piece within TOTAL. MSG_NOSIGNAL makes a write to a closed peer return
                // an error instead of raising SIGPIPE.
                ssize_t n = send(a, buf.data(), std::min(CHUNK, TOTAL - done), MSG_NOSIGNAL);
                if (n <= 0) break;
                done += size_t(n);
            }
        });
        std::vector<char> buf(CHUNK);
        for (size_t got = 0; got < TOTAL;) {
            ssize_t n = recv(b, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        // Joined before the descriptors are closed, because the thread still sends on its copy of
        // a.
        sender.join();
        close(a);
        close(b);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TOTAL));
}

void sock_calls(benchmark::State& state) {
    for (auto _ : state) {
        auto [a, b] = loopback_pair();
        std::thread sender([a] {
            std::vector<char> buf(CHUNK, 'x');
            for (size_t done = 0; done < TOTAL; done += CHUNK)
                if (sock_send_all(a, buf.data(), CHUNK) != 0) break;
        });
        std::vector<char> buf(CHUNK);
        // Stepping by CHUNK is right only because the loop goes on after nothing but a full chunk.
        for (size_t got = 0; got < TOTAL; got += CHUNK)
            if (sock_recv_exact(b, buf.data(), CHUNK) != long(CHUNK)) break;
        sender.join();
        sock_close(&a);
        sock_close(&b);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TOTAL));
}

void connection_calls(benchmark::State& state) {
    for (auto _ : state) {
        auto [a, b] = loopback_pair();
        // From here the sockets belong to their connections, so they are closed through net_close
        // and not sock_close.
        NetConnection* ca = net_connection_from_socket(a);
        NetConnection* cb = net_connection_from_socket(b);
        std::thread sender([ca] {
            std::vector<char> buf(CHUNK, 'x');
            // The deadline is made anew for each chunk, so it limits 64 KiB at a time and not the
            // whole GiB.
            for (size_t done = 0; done < TOTAL; done += CHUNK)
                if (net_send_all(ca, buf.data(), CHUNK, deadline_make(1000)) != 0) break;
        });
        std::vector<char> buf(CHUNK);
        for (size_t got = 0; got < TOTAL; got += CHUNK)
            if (net_recv_exact(cb, buf.data(), CHUNK, deadline_make(1000)) != long(CHUNK)) break;
        sender.join();
        net_close(&ca);
        net_close(&cb);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TOTAL));
}

// By default the rate comes from the main thread's CPU time, which here covers only the receiver;
// UseRealTime counts the sender and the waiting too. It also adds /real_time after /iterations:3
// in the names that main passes to ratio().
BENCHMARK(plain_loop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(sock_calls)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(connection_calls)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    net_set_timeouts(6000, 6000);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printf("sock_send_all/sock_recv_exact / plain socket loop: %.2f (aim at least 0.80)\n",
           reporter.ratio("sock_calls/iterations:3/real_time", "plain_loop/iterations:3/real_time"));
    printf("net_send_all/net_recv_exact / plain socket loop: %.2f (aim at least 0.80)\n",
           reporter.ratio("connection_calls/iterations:3/real_time", "plain_loop/iterations:3/real_time"));
    return 0;
}
