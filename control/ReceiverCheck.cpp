// The dry run's lines for the digital receiver (--zeda): what its set-up would refuse.

#include "control/ReceiverCheck.h"

#include <string>
#include <vector>

#include "acquisition/FilterFile.h"
#include "acquisition/ReceiverBoardProtocol.h"
#include "acquisition/ReceiverExperimentChecks.h"
#include "config/ExpParam.h"
#include "control/CheckReport.h"

void CheckReceiver(const _ExpParam& e, _CheckReport& report) {
    if (!e.m_bZEDA) return;
    std::string why;
    if (!ReceiverInputsFitChannels(e, &why)) report.Problem(why);
    // Whether the file reads at all is the filter file check's; here only its length.
    std::vector<uint16_t> words(kMaxFilterWords);
    FilterReadResult r;
    if (!ReadFilterPath(e.m_szFilterFile, words.data(), kMaxFilterWords, &r)) return;
    if (r.overflowed) {
        report.Problem("ZEDA_FILTER", e.m_szFilterFile,
                       "line " + std::to_string(r.overflowLine) + " takes the filter past " +
                           std::to_string(kMaxFilterWords) + " words");
    } else if (r.count > kMaxAnnouncedWords) {
        report.Problem("ZEDA_FILTER", e.m_szFilterFile,
                       std::to_string(r.count) +
                           " filter words, but the board's filter length "
                           "command carries at most " +
                           std::to_string(kMaxAnnouncedWords));
    } else {
        report.Info("Digital receiver: filter of %u words", r.count);
    }
}
