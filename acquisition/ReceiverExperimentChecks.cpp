/*
 * Checks the experiment parameters against what the receiver board can deliver and derives how
 * long to wait for its first data. ReceiverInputsFitChannels and ReceiverGroupsFitTransfer return
 * true when the parameters fit. Otherwise they return false and write a readable reason into *why.
 * ReceiverStartTimeoutMs turns the profile count and the IPP into a wait in milliseconds.
 */
#include "acquisition/ReceiverExperimentChecks.h"

#include <algorithm>
#include <cstdio>

#include "config/ExpParam.h"

namespace {
constexpr double kSpeedOfLightKmPerS = 299792.458;
}  // namespace

bool ReceiverInputsFitChannels(const _ExpParam& e, std::string* why) {
    // The board sends one series per enabled input (channel word bits 0..8, inputs 1..9),
    // in ascending input order; the block layout expects NUMBER OF CHANNELS of them.
    char text[256];
    uint32_t enabled = 0;  // bit n-1 for input n
    char list[128] = "";
    size_t used = 0;
    for (int i = 0; i < 9; ++i) {
        const int32_t n = e.m_nChannelInput[i];
        // A CHANNEL entry of 0 means the entry is unused; it is neither an error nor counted.
        if (n == 0) continue;
        if (n < 1 || n > 9) {
            std::snprintf(text, sizeof text,
                          "CHANNEL(%d)=%d is not a receiver input: the "
                          "board's channel word selects inputs 1 to 9",
                          i, n);
            *why = text;
            return false;
        }
        // The duplicate check comes before the bit is set, so the second use of an input is the
        // one reported.
        if (enabled & (1u << (n - 1))) {
            std::snprintf(text, sizeof text,
                          "CHANNEL(%d)=%d enables input %d a second time; "
                          "each channel needs an input of its own",
                          i, n, n);
            *why = text;
            return false;
        }
        enabled |= 1u << (n - 1);
        const int w = std::snprintf(list + used, sizeof list - used, "%sCHANNEL(%d)=%d",
                                    used ? ", " : "", i, n);
        // snprintf returns the length it would have written, so used is clamped to keep list
        // terminated. A long list is cut short instead of running past its end.
        if (w > 0) used = std::min(sizeof list - 1, used + static_cast<size_t>(w));
    }
    const uint32_t count = static_cast<uint32_t>(__builtin_popcount(enabled));
    const uint32_t channels = e.MySysParam.m_nChannels;
    // Only the count is compared, not which CHANNEL index holds which input.
    if (count == channels) return true;
    if (count == 0) {
        std::snprintf(text, sizeof text,
                      "NUMBER OF CHANNELS=%u but no CHANNEL(n) line enables "
                      "a receiver input; add CHANNEL(0)=1 and so on, one line per channel",
                      channels);
    } else {
        std::snprintf(text, sizeof text,
                      "NUMBER OF CHANNELS=%u but %u receiver input%s "
                      "enabled (%s); the board sends one series per enabled input",
                      channels, count, count == 1 ? " is" : "s are", list);
    }
    *why = text;
    return false;
}

bool ReceiverGroupsFitTransfer(const _ExpParam& e, uint32_t xferLen, uint32_t rawBlockLen,
                               uint32_t headerWords, std::string* why) {
    // The block is assembled from m_nProfiles / m_nNTX groups: they must fill the raw
    // block exactly and lie inside one transfer.
    const _SysParam& sys = e.MySysParam;
    const uint64_t profiles = sys.m_nProfiles;
    const uint64_t perBlock = e.MyGPParam.m_nProfilesperBlock;
    const uint64_t cohInt = e.MyGPParam.m_nCohInt;
    const uint64_t ntx = e.MyGRCParam.m_nNTX;
    // The sizes are 64-bit so that the products of 32-bit counts cannot wrap before they are
    // compared.
    const uint64_t chunk = uint64_t{sys.m_nSamples} * sys.m_nChannels * ntx;
    char text[320];
    // ntx == 0 is tested before the modulo, so there is no division by zero. For example, 100
    // profiles with 50 per block, 2 integrations and 4 pulses per group pass and give 25 groups.
    if (ntx == 0 || profiles == 0 || profiles != perBlock * cohInt || profiles % ntx != 0) {
        std::snprintf(
            text, sizeof text,
            "acquired profiles %llu must equal profiles per block "
            "%llu x coherent integrations %llu and be a multiple of the %llu pulses "
            "per group",
            static_cast<unsigned long long>(profiles), static_cast<unsigned long long>(perBlock),
            static_cast<unsigned long long>(cohInt), static_cast<unsigned long long>(ntx));
        *why = text;
        return false;
    }
    const uint64_t groups = profiles / ntx;
    // With 200 samples and 2 channels, chunk is 1600. The transfer then needs at least 25 × (1600
    // + headerWords) samples and the raw block at least 40000.
    if (chunk == 0 || groups * (chunk + headerWords) > xferLen || groups * chunk > rawBlockLen) {
        std::snprintf(text, sizeof text,
                      "%llu groups of %u header and %llu data samples do not "
                      "fit the transfer of %u samples or the raw block of %u samples",
                      static_cast<unsigned long long>(groups), headerWords,
                      static_cast<unsigned long long>(chunk), xferLen, rawBlockLen);
        *why = text;
        return false;
    }
    return true;
}

uint32_t ReceiverStartTimeoutMs(const _ExpParam& e) {
    // This is the round-trip time of all profiles, with the IPP in kilometres to match the km/s
    // constant. For example, 100 profiles at 300 km give 200.1 ms.
    const double transferMs = static_cast<double>(e.MySysParam.m_nProfiles) * e.MyGRCParam.m_fIPP *
                              2.0 / kSpeedOfLightKmPerS * 1000.0;
    // The wait is one second plus three transfer times; 200.1 ms gives 1000 + 600 = 1600 ms. A
    // non-positive or absurdly large estimate adds nothing.
    return 1000 +
           static_cast<uint32_t>(transferMs > 0.0 && transferMs < 1e6 ? 3.0 * transferMs : 0.0);
}
