// A plugin that subscribes and then never reads its stream: the peer that
// tests and the load driver stop (SIGSTOP) to make a stuck plugin, or kill
// to make one vanish. Prints "subscribed" once its request is sent.
//
// usage: lunhub_silent_plugin ADDRESS PLUGIN_ID
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>

#include "plugin_service.grpc.pb.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s ADDRESS PLUGIN_ID\n", argv[0]);
        return 2;
    }
    auto stub = kest::scsiplugin::PluginService::NewStub(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
    kest::scsiplugin::PluginClient request;
    request.set_plugin_id(argv[2]);
    grpc::ClientContext context;
    // The request is on its way once the reader exists.
    auto reader = stub->Subscribe(&context, request);
    printf("subscribed\n");
    fflush(stdout);
    for (;;) pause();
}
