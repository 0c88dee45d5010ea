// Load driver for the plugin server: N plugins subscribed over TCP
// loopback; how long one broadcast takes to reach all of them, and how many
// PluginConnList calls a second the server answers. Each figure stands
// beside a bare gRPC server of the same build answering an empty unary call.
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kest/scsiplugin/server.h"
#include "raw_http2.h"
#include "plugin_service.grpc.pb.h"

using namespace kest::scsiplugin;
using Clock = std::chrono::steady_clock;

namespace {

// The baseline: the same service answering an empty list, no registry.
class BareService final : public PluginService::Service {
    grpc::Status PluginConnList(grpc::ServerContext *, const google::protobuf::Empty *, PluginClientList *) override {
        return grpc::Status::OK;
    }
};

double CallsPerSecond(const std::shared_ptr<grpc::Channel> &channel, std::chrono::milliseconds duration) {
    auto stub = PluginService::NewStub(channel);
    int calls = 0;
    auto end = Clock::now() + duration;
    auto start = Clock::now();
    while (Clock::now() < end) {
        grpc::ClientContext ctx;
        PluginClientList list;
        if (!stub->PluginConnList(&ctx, google::protobuf::Empty(), &list).ok()) abort();
        ++calls;
    }
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

double UnaryMicros(const std::shared_ptr<grpc::Channel> &channel) {
    auto stub = PluginService::NewStub(channel);
    const int n = 200;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        grpc::ClientContext ctx;
        PluginClientList list;
        stub->PluginConnList(&ctx, google::protobuf::Empty(), &list);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// The baseline server of the same build, on an ephemeral loopback port.
class BareServer {
public:
    BareServer() {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
        if (!server_) abort();
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    }
    ~BareServer() { server_->Shutdown(); }
    const std::shared_ptr<grpc::Channel> &channel() const { return channel_; }

private:
    BareService service_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    std::shared_ptr<grpc::Channel> channel_;
};

struct Arrivals {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    void Add() {
        std::lock_guard<std::mutex> g(lock);
        ++count;
        changed.notify_all();
    }
};

// A connection of its own, as a separate host would have: the server
// takes only so many streams from one connection.
std::shared_ptr<grpc::Channel> OwnConnection(const std::string &address) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// N plugins "<prefix><i>" subscribed to `address`, a connection and a
// thread each, every command they receive counted in `arrivals` (when
// given); cancelled and joined when this goes.
class Subscribers {
public:
    Subscribers(const std::string &address, const std::string &prefix, int n,
                std::shared_ptr<Arrivals> arrivals = nullptr) {
        for (int i = 0; i < n; ++i) {
            contexts_.push_back(std::make_unique<grpc::ClientContext>());
            threads_.emplace_back([address, arrivals, ctx = contexts_.back().get(), id = prefix + std::to_string(i)] {
                auto stub = PluginService::NewStub(OwnConnection(address));
                PluginClient req;
                req.set_plugin_id(id);
                auto reader = stub->Subscribe(ctx, req);
                PluginCmd cmd;
                while (reader->Read(&cmd))
                    if (arrivals) arrivals->Add();
                reader->Finish();
            });
        }
    }
    ~Subscribers() {
        for (auto &ctx : contexts_) ctx->TryCancel();
        for (auto &t : threads_) t.join();
    }

private:
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts_;
    std::vector<std::thread> threads_;
};

void RunOne(int plugins) {
    auto ctrl = std::make_shared<PluginServerCtrl>();
    std::string sock = "unix:/tmp/lunhub_load." + std::to_string(getpid()) + ".sock";
    PluginServer server(ctrl, ServerConfig{"127.0.0.1:0", sock});
    if (!server.Start()) abort();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.tcp_port()), grpc::InsecureChannelCredentials());

    auto arrivals = std::make_shared<Arrivals>();
    Subscribers subscribers("127.0.0.1:" + std::to_string(server.tcp_port()), "load-", plugins, arrivals);
    while (ctrl->list_clients().list_size() < plugins) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const int rounds = 5;
    double total_ms = 0;
    PluginCmd cmd;
    cmd.mutable_mirror_done_req()->set_src_lun_p80("load");
    for (int r = 1; r <= rounds; ++r) {
        auto start = Clock::now();
        ctrl->push_all(cmd);
        std::unique_lock<std::mutex> g(arrivals->lock);
        arrivals->changed.wait(g, [&] { return arrivals->count >= r * plugins; });
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    double push_ms = total_ms / rounds;
    double list_rate = CallsPerSecond(channel, std::chrono::milliseconds(1000));

    // The baseline, measured in the same run.
    double bare_rate, bare_us;
    {
        BareServer bare;
        bare_rate = CallsPerSecond(bare.channel(), std::chrono::milliseconds(1000));
        bare_us = UnaryMicros(bare.channel());
    }

    printf("N=%-4d push to all: %8.2f ms (%6.1f x one empty unary call of %.0f us)   "
           "PluginConnList: %7.0f calls/s (%.2f x bare %7.0f calls/s)\n",
           plugins, push_ms, push_ms * 1000 / bare_us, bare_us, list_rate, list_rate / bare_rate, bare_rate);
}

// Full operations (init snapshot to depart done), `luns` at once, with 10
// plugins subscribed; a LUN's plugin answers as soon as it can.
void RunOperations(int luns) {
    auto ctrl = std::make_shared<PluginServerCtrl>();
    std::string sock = "unix:/tmp/lunhub_ops." + std::to_string(getpid()) + ".sock";
    PluginServer server(ctrl, ServerConfig{"127.0.0.1:0", sock});
    if (!server.Start()) abort();
    auto tcp = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.tcp_port()), grpc::InsecureChannelCredentials());
    auto local = grpc::CreateChannel(sock, grpc::InsecureChannelCredentials());
    Subscribers subscribers("127.0.0.1:" + std::to_string(server.tcp_port()), "plugin-", 10);
    while (ctrl->list_clients().list_size() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::mutex stats_lock;
    double init_us = 0, lunop_us = 0;
    long lunops = 0;
    auto tool = PluginService::NewStub(local);
    auto plugin = PluginService::NewStub(tcp);
    auto publish = [&](const PluginCmd &cmd) {
        grpc::ClientContext ctx;
        PluginCmdResp resp;
        return tool->Publish(&ctx, cmd, &resp).ok() && resp.success();
    };
    auto lun_op = [&](const LunCmd &cmd) {
        auto start = Clock::now();
        grpc::ClientContext ctx;
        LunCmdResp resp;
        bool ok = plugin->LunOp(&ctx, cmd, &resp).ok() && resp.success();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        std::lock_guard<std::mutex> g(stats_lock);
        lunop_us += us;
        ++lunops;
        return ok;
    };
    auto state = [&](const std::string &key) {
        auto task = ctrl->find_task(key);
        return task ? task->get_state() : -1;
    };
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < luns; ++i) {
        std::string key = "lun-" + std::to_string(i);
        threads.emplace_back([&, key] {
            PluginCmd cmd;
            cmd.mutable_init_snapshot_req()->set_src_lun_p80(key);
            auto t0 = Clock::now();
            if (!publish(cmd)) abort();
            double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            {
                std::lock_guard<std::mutex> g(stats_lock);
                init_us += us;
            }
            cmd.Clear();
            cmd.set_task_id(key);
            cmd.mutable_mirror_done_req();
            if (!publish(cmd)) abort();
            cmd.Clear();
            cmd.set_task_id(key);
            cmd.mutable_wait_for_depart_req();
            if (!publish(cmd)) abort();
            cmd.Clear();
            cmd.set_task_id(key);
            cmd.mutable_depart_done_req();
            if (!publish(cmd)) abort();
        });
        threads.emplace_back([&, key] {
            LunCmd cmd;
            cmd.set_plugin_id("plugin-0");
            cmd.mutable_start_mirror_req()->set_src_lun_id(key);
            while (!lun_op(cmd)) std::this_thread::sleep_for(std::chrono::microseconds(200));
            while (state(key) != TASK_MIRROR_DONE) std::this_thread::sleep_for(std::chrono::microseconds(200));
            cmd.Clear();
            cmd.mutable_depart_relation_req()->set_src_lun_id(key);
            if (!lun_op(cmd)) abort();
        });
    }
    for (auto &t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    double bare_us = UnaryMicros(BareServer().channel());

    double init_avg = init_us / luns, lunop_avg = lunop_us / static_cast<double>(lunops);
    printf("LUNs=%-4d %7.1f operations/s   init snapshot %8.0f us (%5.1f x bare %.0f us)   "
           "LunOp %6.0f us (%4.1f x bare)\n",
           luns, luns / seconds, init_avg, init_avg / bare_us, bare_us, lunop_avg, lunop_avg / bare_us);
}


// N reading plugins, and with `stuck` one more whose process is stopped
// with a command it cannot take already on its way: how long a broadcast
// takes to reach the readers.
double PushToReaders(int readers_wanted, bool stuck) {
    auto ctrl = std::make_shared<PluginServerCtrl>();
    std::string sock = "unix:/tmp/lunhub_stuck." + std::to_string(getpid()) + ".sock";
    PluginServer server(ctrl, ServerConfig{"127.0.0.1:0", sock});
    if (!server.Start()) abort();
    std::string address = "127.0.0.1:" + std::to_string(server.tcp_port());

    pid_t silent = -1;
    if (stuck) {
        silent = fork();
        if (silent == 0) {
            execl(SILENT_PLUGIN_BIN, SILENT_PLUGIN_BIN, address.c_str(), "stuck", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    auto arrivals = std::make_shared<Arrivals>();
    Subscribers readers(address, "reader-", readers_wanted, arrivals);
    int everyone = readers_wanted + (stuck ? 1 : 0);
    while (ctrl->list_clients().list_size() < everyone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (stuck) {
        kill(silent, SIGSTOP);
        // Two commands of 3.9 MB fill what the stopped peer's transport takes.
        PluginCmd big;
        big.mutable_init_snapshot_req()->set_src_lun_uuid(std::string(3900000, 'u'));
        std::thread([ctrl, big] {
            if (auto client = ctrl->find_client("stuck")) {
                client->push_cmd(big);
                client->push_cmd(big);
            }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    const int rounds = 5;
    double total_ms = 0;
    bool answered = true;
    PluginCmd cmd;
    cmd.mutable_mirror_done_req()->set_src_lun_p80("load");
    for (int r = 1; r <= rounds && answered; ++r) {
        auto start = Clock::now();
        std::thread([ctrl, cmd] { ctrl->push_all(cmd); }).detach();
        std::unique_lock<std::mutex> g(arrivals->lock);
        answered = arrivals->changed.wait_for(g, std::chrono::seconds(10),
                                               [&] { return arrivals->count >= r * readers_wanted; });
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (silent > 0) {
        kill(silent, SIGKILL);
        waitpid(silent, nullptr, 0);
    }
    if (!answered) {
        // The server is wedged on the stopped peer: nothing here can end it.
        printf("N=%-4d one stuck plugin: the other %d did not receive a broadcast within 10 s\n", everyone,
               readers_wanted);
        fflush(stdout);
        _exit(1);
    }
    return total_ms / rounds;
}

void RunStuck(int plugins) {
    double bare = PushToReaders(plugins - 1, false);
    double with_stuck = PushToReaders(plugins - 1, true);
    printf("N=%-4d push to the %d readers: %8.2f ms with one stuck plugin, %8.2f ms without (%.2f x)\n", plugins,
           plugins - 1, with_stuck, bare, with_stuck / bare);
}

// CPU time of every thread of a process, in nanoseconds.
long long ProcessCpuNs(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    long long total = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            long long ns = 0;
            if (in >> ns) total += ns;
        }
        closedir(d);
    }
    return total;
}

std::string StatusField(pid_t pid, const std::string &key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream words(line.substr(key.size() + 1));
            std::string value;
            words >> value;
            return value;
        }
    return "?";
}

// The server in a child process, forked before this process touches gRPC,
// so its CPU, memory and threads are its own.
class ServerChild {
public:
    ServerChild() {
        int port_pipe[2];
        if (pipe(port_pipe) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            auto ctrl = std::make_shared<PluginServerCtrl>();
            std::string sock = "unix:/tmp/lunhub_load." + std::to_string(getpid()) + ".sock";
            PluginServer server(ctrl, ServerConfig{"127.0.0.1:0", sock});
            if (!server.Start()) _exit(1);
            int port = server.tcp_port();
            if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
            server.Wait();
            _exit(0);
        }
        if (read(port_pipe[0], &port_, sizeof port_) != sizeof port_) abort();
        close(port_pipe[0]);
        close(port_pipe[1]);
    }
    ~ServerChild() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // How many plugins a fresh connection is told of; -1 when the server
    // does not answer within 5 s (or is gone).
    int Listed() const {
        auto stub = PluginService::NewStub(OwnConnection(address()));
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        PluginClientList list;
        return stub->PluginConnList(&ctx, google::protobuf::Empty(), &list).ok() ? list.list_size() : -1;
    }
    bool Alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Idle without subscribers, then with N.
void RunIdle(int plugins) {
    ServerChild server;
    const auto window = std::chrono::seconds(20);
    auto measure = [&](const char *what) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long long before = ProcessCpuNs(server.pid());
        std::this_thread::sleep_for(window);
        double ms_per_s = (ProcessCpuNs(server.pid()) - before) / 1e6 / std::chrono::duration<double>(window).count();
        printf("  %-22s server CPU %7.3f ms/s (%.3f%% of a core)   RSS %s kB   threads %s\n", what, ms_per_s,
               ms_per_s / 10, StatusField(server.pid(), "VmRSS").c_str(),
               StatusField(server.pid(), "Threads").c_str());
        return ms_per_s;
    };
    printf("N=%-4d idle subscribers, over %lld s:\n", plugins, static_cast<long long>(window.count()));
    while (server.Listed() < 0) {
    }
    double alone = measure("no subscriber:");
    Subscribers subscribers(server.address(), "idle-", plugins);
    while (server.Listed() < plugins) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double busy = measure((std::to_string(plugins) + " idle subscribers:").c_str());
    printf("  CPU with subscribers minus without: %.3f ms/s (%.3f%% of a core)\n", busy - alone,
           (busy - alone) / 10);
}

// What a flood costs the server: its memory and threads before, while the
// flood is on and once the peer has gone, and whether it still answers.
void RunFlood(const std::string &kind, int n) {
    ServerChild server;
    while (server.Listed() < 0) {
    }
    auto figures = [&] {
        if (!server.Alive()) return std::string("server gone");
        return "RSS " + StatusField(server.pid(), "VmRSS") + " kB, " + StatusField(server.pid(), "Threads") +
               " threads";
    };
    std::string before = figures(), during, what;
    if (kind == "--flood-streams" || kind == "--flood-resets") {
        bool reset = kind == "--flood-resets";
        what = std::to_string(n) + (reset ? " Subscribe streams opened and reset at once"
                                          : " Subscribe streams sending only headers") +
               ", one connection";
        kest::bench::RawHttp2Connection peer(server.port());
        if (!peer.ok()) abort();
        // The reset streams carry a request, so each becomes a call.
        std::string request = kest::bench::SubscribeRequest("flood");
        for (int i = 0; i < n; ++i) reset ? peer.OpenAndReset("Subscribe", &request) : peer.Open("Subscribe");
        peer.Flush();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        during = figures();
    } else {
        what = std::to_string(n) + " subscribers, 100 to a connection";
        std::vector<std::unique_ptr<kest::bench::RawHttp2Connection>> peers;
        for (int i = 0; i < n; ++i) {
            if (i % kMaxStreamsPerConnection == 0)
                peers.push_back(std::make_unique<kest::bench::RawHttp2Connection>(server.port()));
            std::string request = kest::bench::SubscribeRequest("flood-" + std::to_string(i));
            peers.back()->Open("Subscribe", &request);
        }
        for (auto &peer : peers) peer->Flush();
        auto until = Clock::now() + std::chrono::seconds(60);
        int listed = 0;
        while ((listed = server.Listed()) < n && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        during = figures() + ", " + std::to_string(listed) + " listed";
    }
    // After: once the server has worked through what the peer left and has
    // had a period of its upkeep.
    auto settled = Clock::now() + std::chrono::seconds(120);
    for (long long busy = 1; busy > 0 && Clock::now() < settled;) {
        long long start = ProcessCpuNs(server.pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        busy = ProcessCpuNs(server.pid()) - start > 20000000;  // over 2 % of a core
    }
    std::this_thread::sleep_for(kListenerCheck + std::chrono::seconds(1));
    int listed = server.Listed();
    printf("%s:\n  before: %s\n  during: %s\n  after:  %s; the server %s\n", what.c_str(), before.c_str(),
           during.c_str(), figures().c_str(),
           listed < 0 ? "does NOT answer" : ("answers (" + std::to_string(listed) + " listed)").c_str());
}

}  // namespace

// lunhub_load                 the broadcast and listing figures for 10, 100, 500 plugins
// lunhub_load N...            the same for N plugins
// lunhub_load --ops [L...]    full operations for 1, 10, 100 LUNs at once (or L)
// lunhub_load --stuck [N]     broadcast to N-1 readers beside one stuck plugin (500)
// lunhub_load --idle [N]      server CPU and memory with N idle subscribers (300)
// lunhub_load --flood-streams [N]      N header-only streams on one connection (100000)
// lunhub_load --flood-resets [N]       N streams opened and reset at once (100000)
// lunhub_load --flood-subscribers [N]  N subscribers, 100 to a connection (10000)
int main(int argc, char **argv) {
    // A descriptor for each subscriber's connection, on both ends.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--flood-streams" || mode == "--flood-resets" || mode == "--flood-subscribers") {
        RunFlood(mode, argc > 2 ? atoi(argv[2]) : (mode == "--flood-subscribers" ? 10000 : 100000));
        return 0;
    }
    if (mode == "--idle" || mode == "--stuck") {
        int n = argc > 2 ? atoi(argv[2]) : (mode == "--idle" ? 300 : 500);
        mode == "--idle" ? RunIdle(n) : RunStuck(n);
        return 0;
    }
    bool ops = argc > 1 && std::string(argv[1]) == "--ops";
    std::vector<int> sizes = ops ? std::vector<int>{1, 10, 100} : std::vector<int>{10, 100, 500};
    if (argc > (ops ? 2 : 1)) {
        sizes.clear();
        for (int i = ops ? 2 : 1; i < argc; ++i) sizes.push_back(atoi(argv[i]));
    }
    for (int n : sizes) ops ? RunOperations(n) : RunOne(n);
    return 0;
}
