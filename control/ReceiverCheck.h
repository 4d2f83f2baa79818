#pragma once
// The dry run's check of the digital receiver's set-up (only with --zeda): the enabled
// inputs against NUMBER OF CHANNELS, and a filter the board's length command can announce.

class _CheckReport;
struct _ExpParam;

void CheckReceiver(const _ExpParam& e, _CheckReport& report);
