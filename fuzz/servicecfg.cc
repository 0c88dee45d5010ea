// The service-configuration validator, and the array reader on what parses.
#include <json-c/json.h>

#include <string>

#include "kest/servicecfg.h"
#include "kest/szlist.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    kest::fuzz::WriteScratch("/tmp/fuzz_service.cfg", text);
    // The validator reads the file; the same text is then parsed separately with json-c.
    XLIBCServiceCfgValidate("/tmp/fuzz_service.cfg");
    // A null result on bad JSON skips the array reader; the parse stops at the text's first NUL.
    if (json_object *root = json_tokener_parse(text.c_str())) {
        SzList *list = XLIBCSzListAlloc(0);
        // All four keys append into the one list.
        for (const char *key : {"upstart", "required_kestservice", "volume", "init_job_map"})
            XLIBCServiceCfgListGetFromArray(root, key, &list);
        XLIBCSzListFree(list);
        json_object_put(root);
    }
    return 0;
}
