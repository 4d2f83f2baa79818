/*
 * Runs the chain over the block, times it with the shared process timer, logs the seconds, and
 * then stores the chain's output through the shared writer, recording each step reached in a
 * BlockOutcome.
 */
#include "control/BlockPath.h"

#include "acquisition/AcquisitionManager.h"
#include "control/ProcessObjects.h"
#include "control/ProcessingTimeLog.h"
#include "platform/HighResTimer.h"

BlockOutcome ProcessTimeAndStoreBlock(const _AcquisitionManager* source) {
    BlockOutcome block;
    g_ProcessTimer.Start();
    // A block the chain holds back returns with every flag false, so nothing is logged or counted
    // for it.
    if (!g_ProcessChain.Run()) return block;
    g_ProcessTimer.Stop();
    block.processed = true;
    block.processingTicks = g_ProcessTimer.m_nStop - g_ProcessTimer.m_nStart;
    LogProcessingTime(g_ProcessTimer.Seconds());
    if (!MyExpParam.m_bSaveData) {
        block.counted = true;
        return block;
    }

    g_DataWriter.SetBlockTime(source != nullptr ? source->BlockTime() : nullptr);
    block.stored = g_DataWriter.WriteBlock(g_ProcessChain.m_Plan.output);
    if (block.stored) block.storedTicks = platform::QueryPerformanceCounter();
    block.counted = block.stored;
    return block;
}
