// Fuzz target for the parameter-file reader: any text, read into a fresh record, must leave
// the record self-consistent. A violation aborts with the broken rule, so the fuzzer
// reports it like a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/ExpParam.h"
#include "config/ParamConsistency.h"
#include "config/ParamFileReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The reader's messages would flood the fuzzer's own output.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    _ExpParam param;
    SysParamScanText(param, std::string_view(reinterpret_cast<const char*>(data), size));
    std::string why;
    if (!ParamRecordConsistent(param, &why)) {
        std::fprintf(stderr, "parameter record inconsistent: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
