// The service configuration registry in a testbed: its three layer folders
// are the appliance's fixed paths.
#include "kest/servicecfg.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <tuple>
#include <string>
#include <vector>

#include "kest/error.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::ReadFile;
using kest::testbed::WriteFile;

namespace {

// Layer 0 holds the base configurations. The tests below show layer 1 and layer 2 values
// overriding it, and InfoSet writing custom keys to layer 2 and init_job_map members to layer 1.
const std::string kDir0 = "/usr/kest/etc/kestservice.d";
const std::string kDir1 = "/usr/kest/etc/kestservice.override";
const std::string kDir2 = "/run/kestservice/service";

// Passes validation. Its upper-case "YES" for auto_start still gives SVC_RUN_START, while
// is_package must be the lower-case "yes" to count.
const char *kValid = R"({"service_name": "smb", "auto_start": "YES", "init_job_map": {"upstart": ["smbd"]},
  "required_resource": {"volume": ["/volume1"]}, "is_package": "yes"})";

// Copies the list's strings; l must not be null, and items must hold count entries.
std::vector<std::string> Items(const SzList *l) { return std::vector<std::string>(l->items, l->items + l->count); }

class ServiceCfgTest : public ::testing::Test {
protected:
    // The layer folders are fixed paths shared by every test, so each test first wipes them and
    // starts from just the valid smb base file.
    void SetUp() override {
        for (const auto &d : {kDir0, kDir1, kDir2}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        WriteFile(kDir0 + "/smb.cfg", kValid);
    }
    // Fetches one info list of the merged configuration. The list is passed by address, so the
    // pointer held after the call is the one that gets freed.
    std::vector<std::string> Info(const char *service, int info) {
        SzList *l = XLIBCSzListAlloc(0);
        EXPECT_EQ(XLIBCServiceCfgInfoGet(service, info, &l), 0);
        auto v = Items(l);
        XLIBCSzListFree(l);
        return v;
    }
};

// Every case rewrites the same t.cfg. A rejected file must also leave ERR_SERVICE_CONFIG, and an
// empty optional array such as required_kestservice counts as invalid.
TEST_F(ServiceCfgTest, ValidationTable) {
    const struct {
        const char *name, *json;
        int result;
    } cases[] = {
        {"valid", kValid, 0},
        {"no auto_start", R"({"init_job_map": {"upstart": ["a"]}})", -1},
        {"no init_job_map", R"({"auto_start": "yes"})", -1},
        {"init_job_map not an object", R"({"auto_start": "yes", "init_job_map": []})", -1},
        {"no upstart", R"({"auto_start": "yes", "init_job_map": {}})", -1},
        {"empty optional array", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "required_kestservice": []})", -1},
        {"wrong type", R"({"auto_start": 1, "init_job_map": {"upstart": ["a"]}})", -1},
        {"required_resource not an object",
         R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "required_resource": "x"})", -1},
        {"not json", "{ nope", -1},
        {"an array", "[1]", -1},
    };
    for (const auto &c : cases) {
        WriteFile(kDir0 + "/t.cfg", c.json);
        // Clears the error so a stale ERR_SERVICE_CONFIG from an earlier case cannot satisfy the
        // check below.
        XLIBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(XLIBCServiceCfgValidate((kDir0 + "/t.cfg").c_str()), c.result) << c.name;
        if (c.result) {
            EXPECT_EQ(XLIBCErrGet(), ERR_SERVICE_CONFIG) << c.name;
        }
    }
    // A missing file is told apart from a bad one by ERR_NOT_EXIST.
    EXPECT_EQ(XLIBCServiceCfgValidate("/nowhere.cfg"), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_NOT_EXIST);
}

// Regression: a FIFO at a configuration path blocked validation and every
// reader of the service for good.
TEST_F(ServiceCfgTest, AFifoIsNoConfiguration) {
    // Layer 0 gets a FIFO to validate, and layer 1 a FIFO where smb's override would be. Opening
    // either for reading would wait for a writer.
    ASSERT_EQ(mkfifo((kDir0 + "/fifo.cfg").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((kDir1 + "/smb.cfg").c_str(), 0600), 0);
    // Runs the readers on another thread so that a hang shows up as a timeout instead of stalling
    // the test.
    auto run = std::async(std::launch::async, [] {
        int validated = XLIBCServiceCfgValidate((kDir0 + "/fifo.cfg").c_str());
        int error = XLIBCErrGet();
        json_object *merged = XLIBCServiceCfgRootObjectGet("smb", 1);
        bool got = merged != nullptr;
        json_object_put(merged);
        return std::make_tuple(validated, error, got);
    });
    if (run.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Opening each FIFO read-write gives a waiting reader its writer, and the close then gives
        // it end of file, so the task ends. Without this, the future's destructor, which waits for
        // a std::async task, would hang after FAIL returns.
        for (const auto &p : {kDir0 + "/fifo.cfg", kDir1 + "/smb.cfg"}) close(open(p.c_str(), O_RDWR));
        FAIL() << "a reader waits on the FIFO";
    }
    auto [validated, error, got] = run.get();
    EXPECT_EQ(validated, -1);
    EXPECT_EQ(error, ERR_SERVICE_CONFIG);
    EXPECT_TRUE(got) << "a layer that is no file reads as empty";
}

// Base YES gives START. A layer 2 pause makes it PAUSED yet still enabled. A layer 1 auto_start
// "no" then gives NO_START even though that pause is still in layer 2.
TEST_F(ServiceCfgTest, LayersMergeAndRunKeys) {
    int key = 0;
    ASSERT_EQ(XLIBCServiceCfgRunKeyGet("smb", &key), 0);
    EXPECT_EQ(key, SVC_RUN_START);
    WriteFile(kDir2 + "/smb.cfg", R"({"pause": "yes"})");
    ASSERT_EQ(XLIBCServiceCfgRunKeyGet("smb", &key), 0);
    EXPECT_EQ(key, SVC_RUN_PAUSED);
    EXPECT_EQ(XLIBCServiceIsEnabled("smb"), 1);
    WriteFile(kDir1 + "/smb.cfg", R"({"auto_start": "no"})");
    ASSERT_EQ(XLIBCServiceCfgRunKeyGet("smb", &key), 0);
    EXPECT_EQ(key, SVC_RUN_NO_START);
    EXPECT_EQ(XLIBCServiceIsEnabled("smb"), 0);
    // A value outside the known words fails instead of falling back to a default.
    WriteFile(kDir1 + "/smb.cfg", R"({"auto_start": "maybe"})");
    EXPECT_EQ(XLIBCServiceCfgRunKeyGet("smb", &key), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_SERVICE_CONFIG);
    // Regression: the value was cut to its buffer, so "pauseXYZ" read as "pause".
    WriteFile(kDir1 + "/smb.cfg", R"({"auto_start": "pauseXYZ"})");
    EXPECT_EQ(XLIBCServiceCfgRunKeyGet("smb", &key), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_SERVICE_CONFIG);
    WriteFile(kDir1 + "/smb.cfg", R"({"auto_start": "yes"})");
    // pause counts only when the whole value matches, so "yesno" leaves smb started.
    WriteFile(kDir2 + "/smb.cfg", R"({"pause": "yesno"})");
    ASSERT_EQ(XLIBCServiceCfgRunKeyGet("smb", &key), 0);
    EXPECT_EQ(key, SVC_RUN_START);

    // The merge is shallow: a member object is replaced whole.
    WriteFile(kDir1 + "/smb.cfg", R"({"required_resource": {"share": ["homes"]}})");
    // Layer 1's required_resource holds only share, so the base volume list ["/volume1"]
    // disappears from the merged view.
    EXPECT_TRUE(Info("smb", SVC_INFO_VOLUME).empty());
    EXPECT_EQ(Info("smb", SVC_INFO_SHARE), (std::vector<std::string>{"homes"}));
    // A layer that is not an object is deleted and reads as no overrides.
    WriteFile(kDir1 + "/smb.cfg", "[1, 2]");
    EXPECT_EQ(Info("smb", SVC_INFO_VOLUME), (std::vector<std::string>{"/volume1"}));
    // Reading the merged view removed the bad layer file from disk.
    EXPECT_FALSE(fs::exists(kDir1 + "/smb.cfg"));
}

// Returns 1 for a string value, 0 for an absent key, and -1 for a non-string value or a service
// with no file.
TEST_F(ServiceCfgTest, StringsAndPackages) {
    char buf[8];
    EXPECT_EQ(XLIBCServiceCfgStringValueGet("smb", "service_name", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "smb");
    EXPECT_EQ(XLIBCServiceCfgStringValueGet("smb", "absent", buf, sizeof buf), 0);
    EXPECT_EQ(XLIBCServiceCfgStringValueGet("smb", "init_job_map", buf, sizeof buf), -1);
    // A buffer of 3 keeps two characters and the terminator and still reports 1.
    EXPECT_EQ(XLIBCServiceCfgStringValueGet("smb", "service_name", buf, 3), 1);
    EXPECT_STREQ(buf, "sm");
    EXPECT_EQ(XLIBCServiceIsPackage("smb"), 1);
    WriteFile(kDir2 + "/smb.cfg", R"({"is_package": "YES"})");
    EXPECT_EQ(XLIBCServiceIsPackage("smb"), 0);  // case matters here
    EXPECT_EQ(XLIBCServiceCfgStringValueGet("nosuch", "x", buf, sizeof buf), -1);
    // A name with path parts yields -1, like an unknown service.
    EXPECT_EQ(XLIBCServiceCfgStringValueGet("../../etc/passwd", "x", buf, sizeof buf), -1);
}

// CUSTOM lands in layer 2 under "custom" with mode 0644, and SYSV lands in layer 1 inside
// init_job_map. An empty list removes the key, a null list is accepted, and an id with more than
// one bit set fails with ERR_BAD_PARAMETERS.
TEST_F(ServiceCfgTest, InfoSetWritesItsLayer) {
    SzList *names = XLIBCSzListAlloc(0);
    XLIBCSzListPush(&names, "one");
    XLIBCSzListPush(&names, "two");
    ASSERT_EQ(XLIBCServiceCfgInfoSet("smb", SVC_INFO_CUSTOM, names), 0);
    json_object *layer2 = json_object_from_file((kDir2 + "/smb.cfg").c_str());
    ASSERT_NE(layer2, nullptr);
    json_object *custom = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(layer2, "custom", &custom));
    EXPECT_EQ(json_object_array_length(custom), 2u);
    json_object_put(layer2);
    EXPECT_EQ(Info("smb", SVC_INFO_CUSTOM), (std::vector<std::string>{"one", "two"}));
    struct stat st;
    ASSERT_EQ(stat((kDir2 + "/smb.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_EQ(XLIBCServiceCfgInfoSet("smb", SVC_INFO_SYSV, names), 0);  // inside init_job_map, layer 1
    EXPECT_EQ(Info("smb", SVC_INFO_SYSV), (std::vector<std::string>{"one", "two"}));
    EXPECT_NE(ReadFile(kDir1 + "/smb.cfg").find("\"sysv\""), std::string::npos);

    // Writing the emptied list deletes the key rather than storing an empty array.
    XLIBCSzListRemoveAll(names);
    ASSERT_EQ(XLIBCServiceCfgInfoSet("smb", SVC_INFO_CUSTOM, names), 0);
    EXPECT_TRUE(Info("smb", SVC_INFO_CUSTOM).empty());
    EXPECT_EQ(ReadFile(kDir2 + "/smb.cfg").find("custom"), std::string::npos);
    ASSERT_EQ(XLIBCServiceCfgInfoSet("smb", SVC_INFO_REQUEST_SERVICE, nullptr), 0);
    EXPECT_EQ(XLIBCServiceCfgInfoSet("smb", 0x3, names), -1);  // not one id
    EXPECT_EQ(XLIBCErrGet(), ERR_BAD_PARAMETERS);
    XLIBCSzListFree(names);
    // No temporary file is left beside the layers.
    for (const auto &d : {kDir1, kDir2})
        for (auto &e : fs::directory_iterator(d)) EXPECT_EQ(e.path().extension(), ".cfg") << e.path();
}

// Enumeration lists every valid .cfg in layer 0 by name, moves a .cfg that fails validation into
// the error subfolder, and leaves other files alone. broken.cfg fails because it lacks auto_start.
TEST_F(ServiceCfgTest, EnumerationMovesInvalidFilesAside) {
    WriteFile(kDir0 + "/broken.cfg", R"({"init_job_map": {"upstart": ["x"]}})");
    WriteFile(kDir0 + "/ftp.cfg", R"({"auto_start": "no", "init_job_map": {"upstart": ["ftpd"]}})");
    WriteFile(kDir0 + "/notes.txt", "not a service");
    SzList *names = XLIBCSzListAlloc(0);
    ASSERT_EQ(XLIBCServiceEnum(&names), 0);
    std::vector<std::string> got = Items(names);
    // Sorted because the enumeration order is not part of what is checked.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"ftp", "smb"}));
    EXPECT_FALSE(fs::exists(kDir0 + "/broken.cfg"));
    EXPECT_TRUE(fs::exists(kDir0 + "/error/broken.cfg"));
    EXPECT_TRUE(fs::exists(kDir0 + "/notes.txt"));
    XLIBCSzListFree(names);

    // A merged view without required_resource: nothing to append, no error.
    EXPECT_TRUE(Info("ftp", SVC_INFO_VOLUME).empty());
    // Starting from ["y"], only "x" is added. The number 1 is skipped, and neither the repeated
    // "x" nor the already present "y" is pushed again.
    json_object *obj = json_tokener_parse(R"({"a": ["x", 1, "y", "x"]})");
    SzList *l = XLIBCSzListAlloc(0);
    XLIBCSzListPush(&l, "y");
    EXPECT_EQ(XLIBCServiceCfgListGetFromArray(obj, "a", &l), 2);
    EXPECT_EQ(Items(l), (std::vector<std::string>{"y", "x"}));
    // A missing key adds nothing and gives 0; a null object gives -1.
    EXPECT_EQ(XLIBCServiceCfgListGetFromArray(obj, "missing", &l), 0);
    EXPECT_EQ(XLIBCServiceCfgListGetFromArray(nullptr, "a", &l), -1);
    XLIBCSzListFree(l);
    json_object_put(obj);
}

}  // namespace
