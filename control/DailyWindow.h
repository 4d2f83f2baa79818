#pragma once
// The daily acquisition window ("BEGIN ON START=YES" with a begin and an end time of day,
// local time): the one place that decides whether acquisition may start now and when the
// run's window has ended.
//
// The start-time test is asked on the main thread before the source is first started (and
// by the dry run). The end of the window is fixed once at start-up, as the next end time of
// day from then, and asked after every block on the delivering thread, whether or not that
// block was stored; once passed it stays passed for the run. Without a schedule the window
// is always open and never ends.

#include <cstdint>

struct _GPParam;

class _DailyWindow {
public:
    // No schedule: always open, never ending.
    _DailyWindow() = default;
    _DailyWindow(bool inForce, int beginHour, int beginMinute, int endHour, int endMinute);
    // The experiment's schedule: in force with BEGIN ON START, from its begin to its end
    // time (hours and minutes).
    static _DailyWindow Of(const _GPParam& gp);

    bool InForce() const { return m_bInForce; }
    int BeginHour() const { return m_nBeginHour; }
    int BeginMinute() const { return m_nBeginMinute; }
    int EndHour() const { return m_nEndHour; }
    int EndMinute() const { return m_nEndMinute; }

    // True when acquisition may begin now (always, without a schedule). With a schedule it
    // prints both times of day, and "Acquiring data right now!" when the answer is yes.
    bool IsStartTime() const;

    // Fixes the end of this run's window: the end time of day next reached after now
    // (second 0 of the end minute, from which the start-time test refuses a start too).
    void FixEnd(int64_t nowSeconds);
    int64_t End() const { return m_nEnd; }
    // True once nowSeconds is past the end (and from then on); never without a schedule.
    // Delivering thread, after every block.
    bool EndReached(int64_t nowSeconds);
    // Whether an earlier EndReached saw the end pass.
    bool Ended() const { return m_bEnded; }

private:
    bool m_bInForce = false;
    int m_nBeginHour = 0;
    int m_nBeginMinute = 0;
    int m_nEndHour = 0;
    int m_nEndMinute = 0;
    int64_t m_nEnd = 0;
    bool m_bEnded = false;
};
