#pragma once
// The start-up sequence of the program, run by main on the main thread: priorities,
// primitive variant, command line, interrupt handler, processing set-up, storage headers,
// source configuration, the wait for the daily start time, the start of the source and
// then the supervising loop for the rest of the run.
//
// Results: -1 after a set-up failure (message and key wait first), 0 after a processing
// set-up error (its text, then a 3-s pause) or a "--check" run or a bounded run that
// reached its block limit, 1 after an interrupt or at the end of the schedule.

// The whole program; main returns what this returns.
int RunRadarAcq(int argc, char* argv[]);

// "--check": prints the buffer plan, the bytes per stored block, the data directory and
// the data volume per hour at the experiment's IPP, after the chain has been built.
// 0 when the experiment can run; -1 when the chosen simulator would refuse it.
int PrintCheckReport();
