#pragma once
// The simulated sky ("--sky FILE"): echo layers that the simulated source puts into its
// blocks instead of its fixed echo, so that the whole chain can be checked against a
// known truth.
//
// File: one layer per line, five numbers separated by blanks,
//     HEIGHT_KM THICKNESS_KM SNR_DB DOPPLER_HZ WIDTH_HZ
// '#' starts a comment; blank lines are skipped. What each number means (the truth the
// simulator produces) is written in docs/simulated-sky.md.
//
// Reading is in two steps: ReadSkyFile checks the text alone, CheckSkyLayers checks the
// layers against the experiment (heights sampled, profile rate). Both name the file and
// the line in their reason. Set-up only: they allocate and never run per block.

#include <cstdint>
#include <string>
#include <vector>

struct _ExpParam;

struct SkyLayer {
    double heightKm = 0.0;     // centre of the layer
    double thicknessKm = 0.0;  // heights within +-thickness/2 of the centre carry the echo
    double snrDb = 0.0;        // echo power over noise power, per raw sample
    double dopplerHz = 0.0;    // mean of the Gaussian Doppler spectrum
    double widthHz = 0.0;      // standard deviation of that spectrum
    uint32_t line = 0;         // line of the file it came from
    // Filled by CheckSkyLayers: the samples (heights) of a profile it covers.
    uint32_t firstSample = 0;
    uint32_t lastSample = 0;
};

// Where a sky's layers may go in an experiment, as CheckSkyLayers sees it.
struct SkyGeometry {
    double firstHeightKm = 0.0;  // height of sample 0 (first sampling window)
    double stepKm = 0.0;         // height step between samples
    uint32_t heights = 0;        // samples that can carry a layer (the whole code inside
                                 // the profile for a coded experiment)
    double profileRateHz = 0.0;  // raw profiles per second (1 / inter-pulse period)
};

// The layers of the file at `path`, in file order (none is allowed: noise alone). False
// with "FILE:LINE: reason" (or "FILE: reason" when the file cannot be read) in *why.
bool ReadSkyFile(const std::string& path, std::vector<SkyLayer>* layers, std::string* why);

// The geometry of the experiment; false with the reason when it has no sampling window,
// no positive height step or no inter-pulse period.
bool SkyGeometryOf(const _ExpParam& exp, SkyGeometry* geometry, std::string* why);

// Checks every layer against the geometry and fills its samples. False with
// "FILE:LINE: reason" for the first layer that does not fit.
bool CheckSkyLayers(const std::string& path, const SkyGeometry& geometry,
                    std::vector<SkyLayer>* layers, std::string* why);

// One line describing a checked layer, for --check and the start-up listing.
std::string DescribeSkyLayer(const SkyLayer& layer, const SkyGeometry& geometry);
