// lunhub: the SCSI plugin server. No command line, no configuration: it
// serves PluginService on its two fixed addresses until SIGTERM, SIGINT or
// SIGHUP (exit 0), or until a listener stops taking connections (exit 1, so
// that its unit starts it again).
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <grpc/grpc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "kest/scsiplugin/local_socket.h"
#include "kest/scsiplugin/log.h"
#include "kest/scsiplugin/server.h"

using kest::scsiplugin::PluginServer;
using kest::scsiplugin::PluginServerCtrl;

namespace {

// Created before main runs; every handler reaches it through the service.
std::shared_ptr<PluginServerCtrl> g_ctrl = std::make_shared<PluginServerCtrl>();

bool run_grpc_server() {
    // Every connection is a descriptor: take all the unit allows, and never
    // less than 1024.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t want = std::max<rlim_t>(limit.rlim_max, 1024);
    rlimit raised{want, want};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        SCSI_LOG(LOG_ERR, "Failed to set RLIMIT_NOFILE");
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Termination is taken by one thread with sigwait; every other thread,
    // the server's included, starts with the signals blocked. SIGHUP stops
    // it like SIGTERM, with its shutdown line; a stray SIGPIPE does nothing.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    kest::scsiplugin::ServerConfig config;
    // Root's tools trust whatever listens in this folder.
    std::string untrusted = kest::scsiplugin::UntrustedFolder(kest::scsiplugin::SocketFolder(config.unix_address));
    if (!untrusted.empty()) {
        SCSI_LOG(LOG_ERR, "Refusing to serve on %s: %s", config.unix_address.c_str(), untrusted.c_str());
        return false;
    }
    // A reference to the library held to the end: its shutdown joins
    // threads that may sit out a ten-second poll of a connection that was
    // cut, and nothing is left to flush once the server has stopped.
    grpc_init();
    PluginServer server(g_ctrl, config);
    if (!server.Start()) return false;
    // Joined before the server and anything static goes away.
    std::thread stopper([&server, stop] {
        int sig = 0;
        sigwait(&stop, &sig);
        server.Shutdown();
    });
    server.Wait();
    // Stopped by itself: the stopper still waits for its signal.
    if (server.listener_failed()) pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    SCSI_LOG(LOG_INFO, "Server shutdown");
    return !server.listener_failed();
}

}  // namespace

int main() { return run_grpc_server() ? 0 : 1; }
