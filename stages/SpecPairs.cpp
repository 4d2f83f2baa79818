/*
 * Validates the announced "SPEC_COMB" channel pairs and counts self pairs against cross pairs, in
 * one pass over the first m_nSpecCombinations entries. It rejects an empty list, a short list, an
 * out-of-range channel, or a self pair placed after a cross pair.
 */
#include "stages/SpecPairs.h"

#include <string>

#include "config/ExpParam.h"
#include "processing/ProcessChain.h"

SpecPairCounts CheckSpecPairs(const _ProcessChain& chain) {
    const _ExpParam& param = *chain.m_pParam;
    const _GPParam& gp = param.MyGPParam;
    const uint32_t announced = gp.m_nSpecCombinations;
    const uint32_t channels = param.MySysParam.m_nChannels;
    const std::string total = KeyText("TOTAL SPECTRAL COMBINATIONS", announced);

    if (announced == 0)
        chain.Reject(total +
                     ": a spectra experiment needs at least one \"SPEC_COMB=\" channel pair.");
    // Entries beyond the announced count are never read by the loop below.
    if (gp.m_pSpecComb.size() < announced)
        chain.Reject(total + " but only " + std::to_string(gp.m_pSpecComb.size()) +
                     " \"SPEC_COMB=\" pairs were read: every announced pair must be listed as "
                     "\"SPEC_COMB=first,second\".");

    SpecPairCounts counts;
    for (uint32_t k = 0; k < announced; ++k) {
        const SpecPair pair = gp.m_pSpecComb[k];
        const std::string name =
            "pair " + std::to_string(k) + " \"" +
            KeyText("SPEC_COMB", std::to_string(pair.first) + "," + std::to_string(pair.second)) +
            "\"";
        // Channels are zero-based, so with 4 channels the pair (1,4) is rejected.
        if (pair.first >= channels || pair.second >= channels)
            chain.Reject(name + " names a channel at or above " +
                         KeyText("NUMBER OF CHANNELS", channels) + ".");
        if (pair.first == pair.second) {
            // Once any cross pair is counted, a later self pair is rejected. For example,
            // (0,0),(0,1),(1,1) fails at pair 2.
            if (counts.cross > 0)
                chain.Reject(name +
                             " is a self pair listed after a cross pair: list every self "
                             "pair before the first cross pair.");
            ++counts.self;
        } else {
            ++counts.cross;
        }
    }
    return counts;
}
