#include "control/ProcessObjects.h"

// Definition order is construction order.
_ExpParam MyExpParam;
_ProcessBuffers g_ProcessBuffers;
_DataWriter g_DataWriter;
_ProcessChain g_ProcessChain;
_HighResTimer g_ProcessTimer;
// Opened in the working directory when acquisition starts (an earlier file is then
// truncated), so a dry run or a bad command line leaves it alone.
std::ofstream g_BugFile;
_Supervisor g_Supervisor;

_AcquisitionManager* g_pAcqManager = nullptr;
std::atomic<uint32_t> g_nIdleCount{0};
