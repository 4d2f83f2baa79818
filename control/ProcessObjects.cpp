#include "control/ProcessObjects.h"

// Definition order is construction order.
_ExpParam MyExpParam;
_ProcessBuffers g_ProcessBuffers;
_DataWriter g_DataWriter;
_ProcessChain g_ProcessChain;
_HighResTimer g_ProcessTimer;
// Opened in the working directory at construction; an earlier file is truncated.
std::ofstream g_BugFile("bugfile.txt", std::ios::out | std::ios::trunc);

_AcquisitionManager* g_pAcqManager = nullptr;
std::atomic<uint32_t> g_nIdleCount{0};
