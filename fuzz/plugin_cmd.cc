// The plugin server's handlers through the service library: the input is a
// PluginCmd or a LunCmd as they arrive off the wire, and a peer string.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "kest/scsiplugin/plugin_client.h"
#include "kest/scsiplugin/plugin_server_ctrl.h"

using namespace kest::scsiplugin;

namespace {

// No wait may hold a run up.
PluginServerCtrl &Ctrl() {
    static PluginServerCtrl *ctrl = [] {
        TaskTimings timings;
        timings.start_mirror_wait = std::chrono::milliseconds(0);
        timings.depart_wait = std::chrono::milliseconds(0);
        timings.task_age_limit = std::chrono::milliseconds(0);
        return new PluginServerCtrl(timings);
    }();
    return *ctrl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    ParsePeerAddress(in.ConsumeRandomLengthString(128));
    bool lun = in.ConsumeBool();
    std::string wire = in.ConsumeRemainingBytesAsString();
    PluginServerCtrl &ctrl = Ctrl();
    if (lun) {
        LunCmd cmd;
        if (!cmd.ParseFromString(wire)) return 0;
        LunCmdResp resp;
        switch (cmd.cmd_body_case()) {
            case LunCmd::kIsLunSupportReq: ctrl.handle_cmd_is_lun_support(cmd, &resp); break;
            case LunCmd::kIsMirrorDoneReq: ctrl.handle_cmd_is_mirror_done(cmd, &resp); break;
            case LunCmd::kDepartRelationReq: ctrl.handle_cmd_depart_relation(cmd, &resp); break;
            case LunCmd::kStartMirrorReq: ctrl.handle_cmd_start_mirror(cmd, &resp); break;
            default: break;
        }
        return 0;
    }
    PluginCmd cmd;
    if (!cmd.ParseFromString(wire)) return 0;
    // A task under the command's id, so the handlers reach past the lookup.
    if (!cmd.task_id().empty()) ctrl.add_task(cmd.task_id());
    PluginCmdResp resp;
    switch (cmd.cmd_body_case()) {
        case PluginCmd::kInitSnapshotReq: ctrl.handle_cmd_init_snapshot(cmd, &resp); break;
        case PluginCmd::kMirrorDoneReq: ctrl.handle_cmd_mirror_done(cmd, &resp); break;
        case PluginCmd::kWaitForDepartReq: ctrl.handle_cmd_wait_for_depart(cmd, &resp); break;
        case PluginCmd::kDepartDoneReq: ctrl.handle_cmd_depart_done(cmd, &resp); break;
        default: break;
    }
    return 0;
}
