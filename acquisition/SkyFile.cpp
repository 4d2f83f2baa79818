/*
 * Turns a sky file into checked layers in two steps. ReadSkyFile reads the file line by line,
 * strips '#' comments, skips blank lines and passes every other line to ParseLayer, which accepts
 * five finite numbers and refuses a negative thickness or width and an SNR above 50 dB.
 * SkyGeometryOf derives from the experiment the first height, the height step, the profile rate
 * and how many samples can carry a layer. CheckSkyLayers converts each layer's extent into sample
 * indices against that geometry, and DescribeSkyLayer prints the result. Reasons about one line
 * are prefixed by Where.
 */
#include "acquisition/SkyFile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ExpParam.h"
#include "platform/FileSystem.h"

namespace {

// The field names, quoted in every reason about the number of values or an unknown field.
constexpr const char* kFields = "HEIGHT_KM THICKNESS_KM SNR_DB DOPPLER_HZ WIDTH_HZ";
// Speed of light in km/s; with the inter-pulse period in km it gives the profile rate.
constexpr double kLightKmPerSecond = 299792.458;
// Above this the echo's peaks would reach the 16-bit limits (noise deviation 8 per part:
// 50 dB gives a signal deviation near 2500, peaks of 5 deviations stay below 32767).
constexpr double kMaxSnrDb = 50.0;

// The "FILE:LINE: " prefix of every reason that concerns one line.
std::string Where(const std::string& path, uint32_t line) {
    return path + ":" + std::to_string(line) + ": ";
}

// Arguments the format does not use are passed and ignored; the text is cut at 255 characters.
std::string Format(const char* format, double a, double b = 0.0, double c = 0.0, double d = 0.0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

// One line's layer; false with the reason (without the place) in *why.
bool ParseLayer(char* text, SkyLayer* layer, std::string* why) {
    double values[5];
    int count = 0;
    // strtok writes NULs into text, so the line buffer is consumed; blanks of any kind separate
    // fields.
    for (char* field = std::strtok(text, " \t\r\n\v\f"); field != nullptr;
         field = std::strtok(nullptr, " \t\r\n\v\f")) {
        // At a sixth field the rest are counted only to report the total, so "1 2 3 4 5 6 7" gives
        // "7 values".
        if (count == 5) {
            int extra = 1;
            while (std::strtok(nullptr, " \t\r\n\v\f") != nullptr) ++extra;
            *why = std::to_string(5 + extra) + " values: a layer has 5 (" + kFields + ")";
            return false;
        }
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(field, &end);
        // The whole field must be a number: strtod stops "12km" at 'k', and a field with no digits
        // consumes nothing; both are refused.
        if (end == field || *end != '\0') {
            *why = std::string("unknown field \"") + field + "\": a layer is five numbers (" +
                   kFields + ")";
            return false;
        }
        // strtod accepts "inf" and "nan"; they are refused here.
        if (!std::isfinite(v)) {
            *why = std::string("value \"") + field + "\" is not a finite number";
            return false;
        }
        values[count++] = v;
    }
    if (count < 5) {
        *why =
            "missing values: " + std::to_string(count) + " of the 5 of a layer (" + kFields + ")";
        return false;
    }
    layer->heightKm = values[0];
    layer->thicknessKm = values[1];
    layer->snrDb = values[2];
    layer->dopplerHz = values[3];
    layer->widthHz = values[4];
    // These checks need only the text; the checks against the experiment are in CheckSkyLayers.
    if (layer->thicknessKm < 0.0) {
        *why = Format("negative thickness %g km", layer->thicknessKm);
        return false;
    }
    if (layer->widthHz < 0.0) {
        *why = Format("negative width %g Hz: the width is a standard deviation", layer->widthHz);
        return false;
    }
    if (layer->snrDb > kMaxSnrDb) {
        *why = Format("SNR %g dB is above %g dB: the echo would saturate the 16-bit samples",
                      layer->snrDb, kMaxSnrDb);
        return false;
    }
    return true;
}

}  // namespace

bool ReadSkyFile(const std::string& path, std::vector<SkyLayer>* layers, std::string* why) {
    // Cleared first, so the caller never sees layers from an earlier file.
    layers->clear();
    std::FILE* file = platform::FsOpen(path.c_str(), "r");
    if (file == nullptr) {
        *why = path + ": cannot open the sky file: " + std::strerror(errno);
        return false;
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    uint32_t line = 0;
    bool ok = true;
    errno = 0;
    // getline's length counts any embedded NUL, at which the C string calls below would stop;
    // hence the check that follows.
    for (ssize_t n; (n = ::getline(&buffer, &capacity, file)) >= 0;) {
        // Every physical line counts, comment and blank lines too, so each reason names the file's
        // own line.
        ++line;
        if (std::memchr(buffer, '\0', static_cast<size_t>(n)) != nullptr) {
            *why = Where(path, line) + "a NUL byte: this is not a text file";
            ok = false;
            break;
        }
        // Everything from '#' on is dropped before parsing; a line holding only a comment then
        // counts as blank.
        if (char* hash = std::strchr(buffer, '#')) *hash = '\0';
        if (buffer[std::strspn(buffer, " \t\r\n\v\f")] == '\0') continue;
        SkyLayer layer;
        layer.line = line;
        std::string reason;
        if (!ParseLayer(buffer, &layer, &reason)) {
            *why = Where(path, line) + reason;
            ok = false;
            break;
        }
        layers->push_back(layer);
    }
    // getline returns -1 both at the end of the file and on a read error; ferror tells them apart.
    if (ok && std::ferror(file)) {
        *why = path + ": cannot read the sky file: " + std::strerror(errno);
        ok = false;
    }
    std::free(buffer);
    std::fclose(file);
    // All or nothing: a bad line discards the layers already read.
    if (!ok) layers->clear();
    return ok;
}

bool SkyGeometryOf(const _ExpParam& exp, SkyGeometry* geometry, std::string* why) {
    const _GRCParam& grc = exp.MyGRCParam;
    // Only the first sampling window is used to place the sky.
    if (grc.m_nNumWindows == 0 || grc.Dyn_sfAcqH0.empty() || grc.Dyn_sfAcqDH.empty()) {
        *why = "the experiment has no sampling window to place the sky in";
        return false;
    }
    if (!(grc.Dyn_sfAcqDH[0] > 0.0f)) {
        *why = Format("the first sampling window's resolution %g km is not above 0",
                      grc.Dyn_sfAcqDH[0]);
        return false;
    }
    if (!(grc.m_fIPP > 0.0f)) {
        *why = Format("the inter-pulse period IPP=%g km gives no profile rate", grc.m_fIPP);
        return false;
    }
    geometry->firstHeightKm = grc.Dyn_sfAcqH0[0];
    geometry->stepKm = grc.Dyn_sfAcqDH[0];
    // With IPP in km the rate is c / (2 x IPP): an IPP of 300 km gives 299792.458 / 600, about
    // 499.65 profiles per second.
    geometry->profileRateHz = kLightKmPerSecond / (2.0 * grc.m_fIPP);
    uint64_t heights = exp.MySysParam.m_nSamples;
    if (grc.m_nBauds > 0) {
        // The decoder recovers a height only when the whole code lies inside the profile.
        const double spb = std::trunc(static_cast<double>(grc.m_fTXA / grc.Dyn_sfAcqDH[0] /
                                                          static_cast<float>(grc.m_nBauds)) +
                                      0.5);
        const uint64_t length =
            static_cast<uint64_t>(grc.m_nBauds) * (spb >= 1.0 ? static_cast<uint64_t>(spb) : 1u);
        // A height counts only when its whole code fits, so 500 samples and a code of 26 leave 475
        // heights; fewer samples than the code leave none, and CheckSkyLayers then refuses every
        // layer.
        heights = heights >= length ? heights - length + 1 : 0;
    }
    geometry->heights = static_cast<uint32_t>(heights);
    return true;
}

bool CheckSkyLayers(const std::string& path, const SkyGeometry& g, std::vector<SkyLayer>* layers,
                    std::string* why) {
    // Height of the last usable sample, used only in the reason text.
    const double top = g.firstHeightKm + (static_cast<double>(g.heights) - 1.0) * g.stepKm;
    for (SkyLayer& layer : *layers) {
        const std::string where = Where(path, layer.line);
        // The samples within +-thickness/2 of the centre; a layer thinner than one step
        // still covers the nearest sample.
        const double tolerance = 1e-4;  // of a step: float heights
        // lo and hi are the layer's edges in steps from sample 0: with sample 0 at 60 km and a
        // step of 1.5 km, a layer at 90 km 3 km thick gives 19 and 21, so samples 19 to 21.
        const double lo = (layer.heightKm - layer.thicknessKm / 2.0 - g.firstHeightKm) / g.stepKm;
        const double hi = (layer.heightKm + layer.thicknessKm / 2.0 - g.firstHeightKm) / g.stepKm;
        // The tolerance keeps an edge computed as 18.99999 at sample 19 instead of moving it to
        // 20.
        double first = std::ceil(lo - tolerance);
        double last = std::floor(hi + tolerance);
        // No sample lies between the edges: at 90.7 km and 0.2 km thick, lo 20.4 and hi 20.53 give
        // first 21 and last 20, so the nearest sample, round(20.47) = 20, is taken.
        if (first > last)
            first = last = std::floor((layer.heightKm - g.firstHeightKm) / g.stepKm + 0.5);
        if (g.heights == 0 || first < 0.0 || last > static_cast<double>(g.heights) - 1.0) {
            *why = where +
                   Format("layer from %g to %g km lies outside the sampled heights %g to %g km",
                          layer.heightKm - layer.thicknessKm / 2.0,
                          layer.heightKm + layer.thicknessKm / 2.0, g.firstHeightKm, top);
            return false;
        }
        const double nyquist = g.profileRateHz / 2.0;
        // A Doppler beyond half the profile rate would alias to another frequency in the sampled
        // series.
        if (std::fabs(layer.dopplerHz) > nyquist) {
            *why = where + Format("Doppler %g Hz is beyond +-PRF/2 = +-%g Hz (PRF %g Hz)",
                                  layer.dopplerHz, nyquist, g.profileRateHz);
            return false;
        }
        // Written into the caller's layers as each one passes, so after a failure the earlier
        // layers stay filled.
        layer.firstSample = static_cast<uint32_t>(first);
        layer.lastSample = static_cast<uint32_t>(last);
    }
    return true;
}

std::string DescribeSkyLayer(const SkyLayer& layer, const SkyGeometry& g) {
    char text[320];
    // The heights shown are those of the covered samples, which can differ from the centre +-
    // thickness/2 given in the file.
    std::snprintf(text, sizeof text,
                  "line %u: %g km thick %g km (heights %u to %u, %g to %g km), SNR %g dB, "
                  "Doppler %+g Hz, width %g Hz",
                  layer.line, layer.heightKm, layer.thicknessKm, layer.firstSample,
                  layer.lastSample, g.firstHeightKm + layer.firstSample * g.stepKm,
                  g.firstHeightKm + layer.lastSample * g.stepKm, layer.snrDb, layer.dopplerHz,
                  layer.widthHz);
    return text;
}
