#include <gtest/gtest.h>

#include "kest/scsiplugin/naa.h"
#include "lun_cmd.pb.h"
#include "plugin_cmd.pb.h"
#include "plugin_service.grpc.pb.h"

using namespace kest::scsiplugin;

TEST(Naa, FromGuid) {
    EXPECT_EQ(NaaFromGuid("0123abcd-4567-89ab-cdef-0123456789ab"), "60014050123abcdd4567d89abdcdefd0");
    EXPECT_EQ(NaaFromGuid("0123abcd-4567-89ab-cdef-0123456789ab").size(), 32u);
    EXPECT_EQ(NaaFromGuid("ab-cd"), "6001405abdcd");
    EXPECT_EQ(NaaFromGuid(""), "6001405");
}

// The wire numbers are the contract with plugins built elsewhere: each
// message is compared with bytes written by hand from those numbers
// (tag = field number << 3 | wire type; 0 varint, 2 length-delimited).
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += static_cast<char>(b);
    return out;
}

TEST(Protocol, WireBytesMatchTheFieldNumbers) {
    PluginClient client;
    client.set_plugin_id("p");                    // field 1
    client.set_type(PluginClient::WINDOWS);       // field 3, value 2
    EXPECT_EQ(client.SerializeAsString(), Bytes({0x0a, 0x01, 'p', 0x18, 0x02}));

    PluginCmd cmd;
    cmd.set_cmd_sn(7);                            // field 1
    cmd.set_tarn_sn("S");                         // field 2
    cmd.set_task_id("t");                         // field 3
    cmd.mutable_depart_done_req()->set_result(1); // field 7, inside: field 7
    EXPECT_EQ(cmd.SerializeAsString(),
              Bytes({0x08, 0x07, 0x12, 0x01, 'S', 0x1a, 0x01, 't', 0x3a, 0x02, 0x38, 0x01}));

    PluginCmdResp resp;
    resp.set_success(true);                                  // field 2
    resp.mutable_init_snapshot_resp()->set_task_id("t");     // field 3, inside: field 1
    EXPECT_EQ(resp.SerializeAsString(), Bytes({0x10, 0x01, 0x1a, 0x03, 0x0a, 0x01, 't'}));

    LunCmd lun;
    lun.set_plugin_id("p");                                  // field 2
    lun.mutable_start_mirror_req()->set_type(LUN_TYPE_83);   // field 10, inside: field 2, value 2
    EXPECT_EQ(lun.SerializeAsString(), Bytes({0x12, 0x01, 'p', 0x52, 0x02, 0x10, 0x02}));
    lun.mutable_init_snapshot_ready_req();                   // field 11 replaces the body
    EXPECT_EQ(lun.SerializeAsString(), Bytes({0x12, 0x01, 'p', 0x5a, 0x00}));

    LunCmdResp lun_resp;
    lun_resp.set_error(TGT_DELETE_FAIL);                     // field 5, value 302
    lun_resp.mutable_depart_relation_resp()->set_dst_lun_id("d");  // field 8, inside: field 1
    EXPECT_EQ(lun_resp.SerializeAsString(), Bytes({0x28, 0xae, 0x02, 0x42, 0x03, 0x0a, 0x01, 'd'}));

    PluginCmd both;
    both.mutable_mirror_done_req()->set_src_lun_p80("x");
    both.mutable_init_snapshot_req();
    EXPECT_EQ(both.cmd_body_case(), PluginCmd::kInitSnapshotReq);  // one body at a time
    EXPECT_FALSE(both.has_mirror_done_req());
}

TEST(Protocol, MethodPaths) {
    const auto *service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("kest.scsiplugin.PluginService");
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->method_count(), 5);
    const char *names[] = {"Subscribe", "UnSubscribe", "LunOp", "Publish", "PluginConnList"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(service->method(i)->name(), names[i]);
    EXPECT_EQ(service->full_name(), "kest.scsiplugin.PluginService");
    EXPECT_TRUE(service->method(0)->server_streaming());
}
