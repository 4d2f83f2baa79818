#pragma once
// The source interface. Program control knows sources only through these operations and
// one process-wide pointer to the chosen source: it never asks which source it runs.
//
// Calling order: SetParameters once, SetBuffers once (after the buffer set is allocated),
// StartAcquisition once the schedule allows; while running, the source calls the
// block-ready function once per block from a thread of its own, one call at a time, and
// does not deliver the next block before the call has returned. StopAcquisition followed
// by StartAcquisition is the watchdog's restart. StopAcquisition may be called from the
// main thread, from the supervising loop after an interrupt, or from the delivering
// thread itself (end of schedule); it never waits for its own thread.
//
// Every operation has a harmless default, so a source overrides only what it supports.
// Sources are process-wide objects, never deleted through this interface.

#include <string>

struct _ExpParam;
class _ProcessBuffers;
namespace platform {
struct TimeB;
}

// true: a complete raw block stands in m_ppBuf16[0]; false: the source lost its stream
// and restarted itself.
using BlockReadyFunction = void (*)(bool blockOk);

class _AcquisitionManager {
public:
    virtual bool SetParameters(_ExpParam* /*param*/) { return false; }
    virtual bool SetBuffers(_ProcessBuffers* /*buffers*/, BlockReadyFunction /*fn*/) {
        return false;
    }
    virtual bool StartAcquisition() { return false; }
    virtual bool StopAcquisition() { return false; }
    // One line in the operator's words on why the source last lost its stream and
    // restarted itself (for instance "bad marker 0x1234 in transfer 17"), read by the
    // supervisor right after a false block-ready call, on that same thread, for the
    // restart report and the status. Empty when the source cannot tell.
    virtual std::string LastFaultCause() const { return {}; }

    // The time the block being delivered was taken at, read inside the block-ready call on
    // the delivering thread. A recording's blocks keep the time they were recorded at; a
    // live source has none (nullptr) and its blocks carry the clock's time.
    virtual const platform::TimeB* BlockTime() const { return nullptr; }

    // A source with an end (a recording) is finished once its last block-ready call has
    // returned; the supervising loop then ends the run in order. Live sources never are.
    // Any thread.
    virtual bool Finished() const { return false; }
    // Once finished: one line on what was delivered, for the console, and whether every
    // block was (the run's result tells a script when its output is not the whole input).
    virtual std::string Summary() const { return {}; }
    virtual bool Complete() const { return true; }

    // The stop at the end of a bounded run (--blocks): no operator reads the stop
    // messages, so a source that pauses after them for a reader stops without pausing.
    virtual bool StopWithoutPauses() { return StopAcquisition(); }

protected:
    ~_AcquisitionManager() = default;
};
