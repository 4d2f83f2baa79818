#pragma once
// The dry run's check of the simulated source's set-up (only with --cbsim): what the
// simulator would refuse to start with, and the echo or sky it would produce.

class _CheckReport;
struct _ExpParam;

void CheckSimulatedEcho(const _ExpParam& e, _CheckReport& report);
