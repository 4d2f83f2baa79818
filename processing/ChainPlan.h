#pragma once
// What the chain derives from the experiment record, kept by the chain: the record itself is
// left as it was read. The writer stores the plan's data windows in the processing header
// and each finished block from the plan's output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "config/ExpParam.h"
#include "primitives/PrimTypes.h"

// The spectra stages' block geometry: F points per transform, P profiles per block, G = P / F
// groups of F profiles, order = log2 F.
struct SpectraGeometry {
    uint32_t fftPoints = 0;
    uint32_t profiles = 0;
    uint32_t groups = 0;
    uint32_t order = 0;
};

// Where the linked chain leaves every finished block: the last buffer of the list in use,
// and, with the channel DC saved, the DC accumulator, which the writer stores after the data
// and clears after every block.
struct ChainOutput {
    const void* data = nullptr;
    size_t dataBytes = 0;
    Complex32* dc = nullptr;
    uint32_t dcLen = 0;
};

struct ChainPlan {
    // The data windows (one per sampling window, shortened by the code when decoding), which
    // size the buffers and which the writer stores. Derived by Setup.
    _FixPP FixPP;
    // One row per code (NUMBER OF CODES): every baud repeated once per sample of a baud,
    // +1/-1; the decoder's matched filters. Derived by Setup.
    std::vector<std::vector<int8_t>> sampledCodes;
    // Checked and derived by the first spectra stage set up (SpectraGeometryOf in
    // stages/Spectra.h); the later ones take it from here.
    std::optional<SpectraGeometry> spectra;
    // Found once the steps are linked (BuildChain).
    ChainOutput output;
};
