// The radar acquisition program. Every process-wide object is built before main; the
// whole start-up and the supervision of the run are in RunRadarAcq.
#include "control/Startup.h"

int main(int argc, char* argv[]) { return RunRadarAcq(argc, argv); }
