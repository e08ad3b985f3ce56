// Messages per second from an MQTT publisher through mosquitto and
// kesp-relay into a counting Lua handler in veska-host, against the broker's
// own rate to mosquitto_sub in the same run, for 100-byte and 10 KB payloads.
//
// Two ways of feeding each path, both with QoS 1:
//   live:   the subscriber (mosquitto_sub, or relay and host) is connected
//           while mosquitto_pub publishes; timed from the publisher's start
//           to the last message's arrival.
//   queued: the messages wait at the broker for an absent persistent
//           session; timed from the subscriber's start to the last arrival
//           (the publisher is not part of it).
// Each figure is the median of five interleaved rounds; the payloads are
// 100 B and 10 KB strings and 10 KB of records. Everything runs here.
// A third figure is the ceiling that the host sets: the same notifications
// sent straight into the channel by this process (kespIPC, no broker, no
// relay) and counted by the same handler; the fourth, the same with the
// host acknowledging each one as it does for the relay, which holds every
// message until then.
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kespIPC.h>

#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr e2e::Duration kLimit{120000};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "relay_throughput_bench: %s\n", what.c_str());
    std::exit(1);
}

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("cannot find a free port");
    close(fd);
    return ntohs(address.sin_port);
}

std::string MakeTempDir(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / name).string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed");
    return pattern;
}

struct Bench {
    std::string work = MakeTempDir("relay-bench-XXXXXX");
    int port = FreePort();
    std::unique_ptr<e2e::Process> broker;

    ~Bench() {
        broker.reset();
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    }

    void StartBroker() {
        const passwd* user = getpwuid(getuid());
        std::ofstream(work + "/mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                                << "max_queued_messages 0\nuser " << (user ? user->pw_name : "root")
                                                << "\nlog_dest none\n";
        broker = std::make_unique<e2e::Process>(BENCH_MOSQUITTO,
                                                std::vector<std::string>{"-c", work + "/mosquitto.conf"});
        // A probe connection tells that it listens.
        for (int attempt = 0; attempt < 200; ++attempt) {
            e2e::Process probe(BENCH_MOSQUITTO_PUB, {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", "probe", "-n"});
            const auto status = probe.WaitExit(kLimit);
            if (status && status->exited && status->code == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Fail("mosquitto did not start");
    }

    std::vector<std::string> Common(const std::string& topic) const {
        return {"-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t", topic};
    }

    // mosquitto_pub -l, fed count copies of payload by a thread of its own
    // while the caller waits for the subscriber.
    struct Publisher {
        std::unique_ptr<e2e::Process> process;
        std::thread feeder;
        void Finish(const char* what);
    };
    std::unique_ptr<Publisher> Publish(const std::string& topic, const std::string& payload, size_t count) const {
        std::vector<std::string> args = Common(topic);
        args.push_back("-l");
        auto publisher = std::make_unique<Publisher>();
        publisher->process = std::make_unique<e2e::Process>(BENCH_MOSQUITTO_PUB, args, true);
        e2e::Process* process = publisher->process.get();
        publisher->feeder = std::thread([process, payload, count] {
            const std::string line = payload + "\n";
            std::string chunk;
            for (size_t i = 0; i < count; ++i) {
                chunk += line;
                if (chunk.size() > (1 << 20) || i + 1 == count) {
                    if (!process->Write(chunk)) break;
                    chunk.clear();
                }
            }
            process->CloseStdin();
        });
        return publisher;
    }
};

void MustEnd(e2e::Process& process, const char* what) {
    const auto status = process.WaitExit(kLimit);
    if (!status || !status->exited || status->code != 0) Fail(std::string(what) + " failed\n" + process.Describe());
}

void Bench::Publisher::Finish(const char* what) {
    feeder.join();
    MustEnd(*process, what);
}

double Rate(size_t count, Clock::time_point start) {
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// mosquitto_sub of `count` messages on topic, live or from its queue. Its
// persistent session is made first, so that it misses nothing however soon
// the publisher starts.
double BrokerRate(Bench& bench, const std::string& payload, size_t count, bool queued, int run) {
    const std::string topic = "bench/base";
    const std::string id = "bench-sub-" + std::to_string(run) + (queued ? "q" : "l") + std::to_string(payload.size());
    std::vector<std::string> args = bench.Common(topic);
    args.insert(args.end(), {"-c", "-i", id});
    std::vector<std::string> subscribeOnly = args;
    subscribeOnly.push_back("-E");
    e2e::Process session(BENCH_MOSQUITTO_SUB, subscribeOnly);
    MustEnd(session, "mosquitto_sub -E");
    args.insert(args.end(), {"-C", std::to_string(count), "-F", "%m"});
    if (queued) bench.Publish(topic, payload, count)->Finish("mosquitto_pub");
    const auto start = Clock::now();
    auto publisher = queued ? nullptr : bench.Publish(topic, payload, count);
    e2e::Process subscriber(BENCH_MOSQUITTO_SUB, args);
    MustEnd(subscriber, "mosquitto_sub");
    const double rate = Rate(count, start);
    if (publisher) publisher->Finish("mosquitto_pub");
    return rate;
}

// The same through kesp-relay into veska-host's counting handler.
double RelayRate(Bench& bench, const std::string& payload, size_t count, bool queued, int run) {
    const std::string id = "bench-relay-" + std::to_string(run) + (queued ? "q" : "l") + std::to_string(payload.size());
    const std::vector<std::string> relayArgs = {"--broker", "127.0.0.1:" + std::to_string(bench.port), "--client-id", id};
    e2e::Process host(BENCH_VESKA_HOST, {BENCH_SCRIPT_DIR "/relay_count.lua", std::to_string(count)});
    if (!host.WaitForLine("ready", kLimit)) Fail("veska-host did not start\n" + host.Describe());
    auto relay = std::make_unique<e2e::Process>(BENCH_RELAY, relayArgs);
    if (!relay->WaitForStderr("subscribed to", kLimit)) Fail("kesp-relay did not subscribe\n" + relay->Describe());
    const std::string topic = "veska/notify/Count";
    double rate = 0;
    if (queued) {
        relay->Signal(SIGTERM);
        MustEnd(*relay, "kesp-relay");
        bench.Publish(topic, payload, count)->Finish("mosquitto_pub");
        const auto start = Clock::now();
        relay = std::make_unique<e2e::Process>(BENCH_RELAY, relayArgs);
        if (!host.WaitForLine("done " + std::to_string(count), kLimit)) Fail("the host did not count\n" + host.Describe());
        rate = Rate(count, start);
    } else {
        const auto start = Clock::now();
        auto publisher = bench.Publish(topic, payload, count);
        if (!host.WaitForLine("done " + std::to_string(count), kLimit)) Fail("the host did not count\n" + host.Describe());
        rate = Rate(count, start);
        publisher->Finish("mosquitto_pub");
    }
    relay->Signal(SIGTERM);
    MustEnd(*relay, "kesp-relay");
    host.Signal(SIGTERM);
    MustEnd(host, "veska-host");
    return rate;
}

// The same documents the relay would send, straight into the channel;
// acked: as the relay sends them, asking for acknowledgements and keeping at
// most the relay's default window (--in-flight 1000) unacknowledged.
double HostAloneRate(const std::string& payload, size_t count, bool acked) {
    e2e::Process host(BENCH_VESKA_HOST, {BENCH_SCRIPT_DIR "/relay_count.lua", std::to_string(count)});
    if (!host.WaitForLine("ready", kLimit)) Fail("veska-host did not start\n" + host.Describe());
    const std::string document = "{\"head\":\"zindle://notify/Count\",\"body\":" + payload + "}";
    const auto start = Clock::now();
    std::thread sender([&document, count, acked] {
        constexpr uint64_t kWindow = 1000;
        const ChannelHandle channel =
            acked ? ChannelConnectAcked(KESP_NOTIFY_CHANNEL, 1000) : ChannelConnect(KESP_NOTIFY_CHANNEL);
        if (channel == 0) Fail(std::string("cannot connect to the host: ") + ChannelLastError());
        uint64_t handled = 0;
        ChannelAck acks[64];
        const auto awaitAcks = [&](uint64_t upTo) {
            while (handled < upTo) {
                const int n = ChannelReadAcks(channel, acks, 64, 1000);
                if (n < 0) Fail(std::string("reading acknowledgements failed: ") + ChannelLastError());
                if (n > 0) handled = acks[n - 1].last;
            }
        };
        for (uint64_t i = 0; i < count; ++i) {
            if (acked && i >= kWindow) awaitAcks(i - kWindow + 1);
            if (ChannelSend(channel, document.data(), static_cast<uint32_t>(document.size()), 1) != 0)
                Fail(std::string("send failed: ") + ChannelLastError());
        }
        // A peer that leaves before its acknowledgements are written loses
        // what the host had not read yet.
        if (acked) awaitAcks(count);
        ChannelDestroy(channel);
    });
    if (!host.WaitForLine("done " + std::to_string(count), kLimit)) Fail("the host did not count\n" + host.Describe());
    const double rate = Rate(count, start);
    sender.join();
    host.Signal(SIGTERM);
    MustEnd(host, "veska-host");
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string arg = argv[1];
        const bool help = arg == "--help" || arg == "-h";
        std::fprintf(help ? stdout : stderr,
                     "Usage: relay_throughput_bench\n\n"
                     "Starts its own mosquitto on a free loopback port and measures messages per second,\n"
                     "QoS 1, live and from a backlog: mosquitto_sub, kesp-relay into veska-host, and the\n"
                     "host alone (fed straight on the channel, without and with acknowledgements).\n"
                     "Takes no options; pin it to cores with taskset on a shared machine.\n");
        return help ? 0 : 2;
    }
    const std::string channelDir = MakeTempDir("relay-bench-ipc-XXXXXX");
    setenv("KESP_IPC_DIR", channelDir.c_str(), 1);
    Bench bench;
    bench.StartBroker();
    constexpr int kRounds = 5;
    std::printf("relay_throughput_bench: %u cores; messages/s, median of %d interleaved rounds, QoS 1\n",
                std::thread::hardware_concurrency(), kRounds);
    std::printf("%-13s %-7s %8s %12s %12s %7s %12s %12s\n", "payload", "mode", "messages", "broker", "relay", "ratio",
                "host alone", "host acked");
    struct Size {
        const char* name;
        std::string payload;
        size_t count;
    };
    // A record payload: many small members, as structured telemetry is.
    std::string records = "[";
    for (int i = 0; records.size() < 10240 - 80; ++i)
        records += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"v\":" + std::to_string(i * 3) +
                   ".5,\"ok\":true,\"n\":\"s" + std::to_string(i) + "\"}";
    records += "]";
    const Size sizes[] = {{"100 B", "\"" + std::string(98, 'a') + "\"", 20000},
                          {"10 KB", "\"" + std::string(10238, 'a') + "\"", 5000},
                          {"10 KB records", records, 5000}};
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (const Size& size : sizes) {
        std::vector<double> alone, aloneAcked;
        for (int run = 0; run < kRounds; ++run) {
            alone.push_back(HostAloneRate(size.payload, size.count, false));
            aloneAcked.push_back(HostAloneRate(size.payload, size.count, true));
        }
        for (bool queued : {false, true}) {
            std::vector<double> broker, relay;
            for (int run = 0; run < kRounds; ++run) {
                broker.push_back(BrokerRate(bench, size.payload, size.count, queued, run));
                relay.push_back(RelayRate(bench, size.payload, size.count, queued, run));
            }
            const double b = median(broker), r = median(relay);
            std::printf("%-13s %-7s %8zu %12.0f %12.0f %7.2f %12.0f %12.0f\n", size.name, queued ? "queued" : "live",
                        size.count, b, r, r / b, median(alone), median(aloneAcked));
            std::fflush(stdout);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(channelDir, ignored);
    return 0;
}
