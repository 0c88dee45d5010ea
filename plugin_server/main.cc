// lunhub: the SCSI plugin server. No command line, no configuration: it
// serves PluginService on its two fixed addresses until SIGTERM, SIGINT or
// SIGHUP.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <grpc/grpc.h>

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
    rlimit limit{1024, 1024};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) SCSI_LOG(LOG_ERR, "Failed to set RLIMIT_NOFILE");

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
    stopper.join();
    SCSI_LOG(LOG_INFO, "Server shutdown");
    return true;
}

}  // namespace

int main() { return run_grpc_server() ? 0 : 1; }
