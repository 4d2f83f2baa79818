#pragma once
// What the chain derives from the experiment record for its stages, kept by the chain: the
// record itself is left as it was read (the writer stores it as the experiment's own).

#include <cstdint>
#include <optional>
#include <vector>

// The spectra stages' block geometry: F points per transform, P profiles per block, G = P / F
// groups of F profiles, order = log2 F.
struct SpectraGeometry {
    uint32_t fftPoints = 0;
    uint32_t profiles = 0;
    uint32_t groups = 0;
    uint32_t order = 0;
};

struct ChainPlan {
    // One row per code (NUMBER OF CODES): every baud repeated once per sample of a baud,
    // +1/-1; the decoder's matched filters. Derived by Setup.
    std::vector<std::vector<int8_t>> sampledCodes;
    // Checked and derived by the first spectra stage set up (SpectraGeometryOf in
    // stages/Spectra.h); the later ones take it from here.
    std::optional<SpectraGeometry> spectra;
};
