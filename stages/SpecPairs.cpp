#include "stages/SpecPairs.h"

#include <string>

#include "config/ExpParam.h"
#include "processing/ZelToolsExcep.h"

SpecPairCounts CheckSpecPairs(const _ExpParam& param) {
    const _GPParam& gp = param.MyGPParam;
    const std::string dataDir = gp.m_szDataDir;
    const uint32_t announced = gp.m_nSpecCombinations;
    const uint32_t channels = param.MySysParam.m_nChannels;

    if (announced == 0)
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "m_nSpecCombinations = 0: a spectra experiment needs at least "
                            "one \"SPEC_COMB\" channel pair.");
    if (gp.m_pSpecComb.size() < announced)
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "m_nSpecCombinations = " + std::to_string(announced) + " but only " +
                                std::to_string(gp.m_pSpecComb.size()) +
                                " \"SPEC_COMB\" pairs were read: every announced pair must "
                                "be listed as \"first,second\".");

    SpecPairCounts counts;
    for (uint32_t k = 0; k < announced; ++k) {
        const SpecPair pair = gp.m_pSpecComb[k];
        const std::string name = "\"SPEC_COMB\" pair " + std::to_string(k) + " (" +
                                 std::to_string(pair.first) + "," +
                                 std::to_string(pair.second) + ")";
        if (pair.first >= channels || pair.second >= channels)
            throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                                name + " names a channel at or above m_nChannels = " +
                                    std::to_string(channels) + ".");
        if (pair.first == pair.second) {
            if (counts.cross > 0)
                throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                                    name + " is a self pair listed after a cross pair: list "
                                           "every self pair before the first cross pair.");
            ++counts.self;
        } else {
            ++counts.cross;
        }
    }
    return counts;
}
