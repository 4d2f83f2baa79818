#pragma once
// The replay source: feeds the blocks of recorded raw 16-bit data files (".r") through the
// processing chain of the running experiment, as if they were being acquired. Chosen by
// "--replay PATH"; PATH is one recorded file or a directory, whose ".r" files (in it and in
// its sub-directories, so a whole day tree works) are replayed in the order of recording:
// year, day of the year, directory suffix ("d2026347_100" after "d2026347_99") and set
// number, each as a number. Directory links are followed, each directory once.
//
// Refused by name, before anything is delivered: a PATH (or a ".r" entry) that is not a
// regular file or a directory, such as a named pipe, which would block for ever; a
// symbolic link that leads nowhere or back into the tree.
//
// Stored raw blocks are channel-fastest (ChHP), so the command line sets the raw
// arrangement to 1 and the chain reorders them as it does the digital receiver's blocks
// (choosing this source without arrangement 1 would scramble every block).
//
// Set-up (StartAcquisition, first call): every file's first header is read and compared
// with the experiment before anything is delivered. A file that is not raw 16-bit data, or
// whose channels, heights per profile or profiles per block differ from the experiment's
// channels, samples per profile and acquired profiles, is refused with a message naming the
// file and the value; StartAcquisition then returns false. The incomplete block a cut-off
// file may end in is announced and skipped.
//
// Delivery: a thread of the source reads one block at a time straight into 16-bit buffer 0
// of the buffer set and calls the block-ready function with true; the next block is read
// only after that call has returned. No allocation per block (one open per file). A block
// whose basic header is wrong (size, version or number) is reported, and the rest of that
// file is skipped.
//
// Each delivered block carries the time it was recorded at (BlockTime), so the blocks
// stored from it keep the observation time, not the time of the replay, and the writer
// files them under the recorded date (day directory, file names, day changes).
//
// The end of the recording: after the block-ready call of the last block has returned the
// source prints "Replay finished: ..." and raises Finished(). Summary() counts the blocks
// replayed, the blocks skipped (the rest of a file after a broken block, and an incomplete
// last block) and the files refused; Complete() is true only when everything was
// replayed. It never ends the process
// itself: program control polls Finished() on its supervising loop and, once it is true,
// stops the source and ends the run in order (close the data file, result 0). Until the
// loop does so the source simply stays idle; a watchdog restart (Stop then Start) after
// the end delivers nothing and StartAcquisition returns false.
//
// Watchdog restart: StopAcquisition ends the thread between two blocks; a later
// StartAcquisition continues with the first block not yet delivered (nothing is replayed
// twice, nothing skipped). Stop from the delivering thread itself (inside the block-ready
// function) only raises the stop flag; the thread ends when that call returns.
//
// Threads: SetParameters, SetBuffers and StartAcquisition on the main thread;
// StopAcquisition on any thread, also while a start is under way (the start and the stop
// are ordered, and a stop returns only once the thread has ended, unless it is made by the
// delivering thread itself); Finished() and Failed() on any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/AcquisitionManager.h"
#include "acquisition/RecordedFile.h"
#include "platform/Clock.h"
#include "storage/FileFormat.h"

struct Complex16;

class _ReplaySource : public _AcquisitionManager {
public:
    _ReplaySource() = default;
    ~_ReplaySource();
    _ReplaySource(const _ReplaySource&) = delete;
    _ReplaySource& operator=(const _ReplaySource&) = delete;

    // A ".r" file or a directory of them. Setting a path forgets the files and the
    // position of an earlier replay.
    void SetPath(const std::string& path);

    bool SetParameters(_ExpParam* param) override;
    // Keeps 16-bit buffer 0, its element count and the block-ready function.
    bool SetBuffers(_ProcessBuffers* buffers, BlockReadyFunction fn) override;
    // First call: lists and checks the files (false with a message when a file does not
    // fit); then starts the delivering thread at the next block not yet delivered. False
    // when nothing is left to deliver.
    bool StartAcquisition() override;
    // Ends the delivering thread between two blocks (waits for it unless called on it).
    // Always true.
    bool StopAcquisition() override;

    // True once the last block has been delivered (its block-ready call returned).
    bool Finished() const override { return m_bFinished.load(std::memory_order_acquire); }
    // True when a block could not be read and the rest of its file was skipped.
    bool Failed() const { return m_bFailed.load(std::memory_order_acquire); }
    // Blocks delivered so far.
    uint64_t Delivered() const { return m_nDelivered.load(std::memory_order_acquire); }
    // Blocks not delivered because they could not be read (or were incomplete).
    uint64_t Skipped() const { return m_nSkipped.load(std::memory_order_acquire); }
    // Files refused by the last PrepareFiles (nothing is replayed then).
    size_t Refused() const { return m_nRefused; }
    // Every block of every file was replayed, and there was at least one.
    bool Complete() const override {
        return Finished() && Skipped() == 0 && m_nRefused == 0 && Delivered() > 0;
    }
    // "Replay: N blocks replayed, S skipped, R files refused".
    std::string Summary() const override;
    // Recorded time of the block being delivered; valid inside the block-ready call.
    const platform::TimeB* BlockTime() const override { return &m_BlockTime; }

    // The files that will be replayed, after a successful first StartAcquisition.
    const std::vector<RecordedFileInfo>& Files() const { return m_Files; }

    // Lists and checks the files without starting anything (the first half of
    // StartAcquisition). False, with the messages printed, when any file is refused.
    bool PrepareFiles();

    std::string m_szPath;

private:
    // The ".r" files below m_szPath (or m_szPath itself) in recording order, and the paths
    // refused with their reason. False, with a message, when there is nothing to list.
    bool ListRecordedFiles(std::vector<std::string>* paths,
                           std::vector<std::pair<std::string, std::string>>* unusable) const;
    void ThreadMain();
    // Delivers the blocks of file m_nFile from block m_nBlock on. False when the stop flag
    // ended the delivery.
    bool ReplayFile();
    // Why the file does not fit the experiment; empty when it fits.
    std::string Mismatch(const RecordedFileInfo& file) const;
    // Ends the delivering thread (joins it, or waits for the caller that joins it); called
    // with m_Lock held, released while waiting.
    void WaitForThreadLocked(std::unique_lock<std::mutex>& lock);

    _ExpParam* m_pParam = nullptr;
    _ProcessBuffers* m_pBuffers = nullptr;
    Complex16* m_pRaw = nullptr;  // 16-bit buffer 0: the block is read straight in here
    uint32_t m_nRawElements = 0;  // its element count (the acquired block)
    BlockReadyFunction m_pfnBlockReady = nullptr;

    std::vector<RecordedFileInfo> m_Files;
    bool m_bPrepared = false;
    // Next block to deliver: file index and block number within that file. Written by the
    // delivering thread only while it runs, read by StartAcquisition after it has ended.
    size_t m_nFile = 0;
    uint64_t m_nBlock = 0;
    uint8_t m_BasicHeader[storage::format::kBasicHeaderBytes] = {};

    // The delivering thread has one owner at a time: m_Lock orders every start and stop,
    // whichever thread calls them, and only one caller joins the thread.
    std::mutex m_Lock;  // m_Thread, m_DeliveringThread, m_bJoining; held by every start
    std::condition_variable m_ThreadEnded;
    std::thread m_Thread;
    std::thread::id m_DeliveringThread;  // until the thread has been joined
    bool m_bJoining = false;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bFinished{false};
    std::atomic<bool> m_bFailed{false};
    std::atomic<uint64_t> m_nDelivered{0};
    std::atomic<uint64_t> m_nSkipped{0};
    size_t m_nRefused = 0;
    platform::TimeB m_BlockTime;  // written by the delivering thread before each call
};

// True when recorded file a comes before b: by year, day, directory suffix and set number
// read from the paths as numbers; names of another form after those, byte-wise.
bool RecordedBefore(const std::string& a, const std::string& b);

extern _ReplaySource g_ReplaySource;
extern _AcquisitionManager* const g_pReplaySource;
