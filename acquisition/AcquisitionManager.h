#pragma once
// The source interface. Program control knows sources only through these four operations
// and one process-wide pointer to the chosen source.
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

protected:
    ~_AcquisitionManager() = default;
};
