// The dry run's lines for the simulated source (--cbsim): what its set-up would refuse, and
// the echo or the sky it would make.

#include "control/SimulatorCheck.h"

#include <cstdio>
#include <string>

#include "acquisition/CooperBall.h"
#include "config/ExpParam.h"
#include "control/CheckReport.h"
#include "control/ProcessObjects.h"
#include "control/Supervisor.h"

namespace {

// Formats with "%g": at most six significant digits, switching to an exponent for very small or
// large values, e.g. 0.5 gives "0.5" and 0.0000001 gives "1e-07"; 32 bytes hold any such text.
std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

// Reports only when the simulated source is the one chosen; the receiver and the replay have their
// own checks.
void CheckSimulatedEcho(const _ExpParam& e, _CheckReport& report) {
    if (g_pAcqManager != g_pCooperBallSource) return;
    const _GPParam& gp = e.MyGPParam;
    const _GRCParam& grc = e.MyGRCParam;
    // The test on FFTPOINTS keeps the integer division from dividing by zero. With 100 profiles
    // per block and 32 FFT points the quotient is 3, so 2 incoherent integrations is reported.
    if (gp.m_nFFTPoints != 0 && gp.m_nIncohInt < gp.m_nProfilesperBlock / gp.m_nFFTPoints) {
        report.Problem("INCOHERENT INTEGRATIONS", std::to_string(gp.m_nIncohInt),
                       "below PROFILES PER BLOCK / FFTPOINTS = " +
                           std::to_string(gp.m_nProfilesperBlock / gp.m_nFFTPoints) +
                           ": the simulator would refuse to start");
    }
    // The simulator is given its parameters and buffers first, as for a real start, so that
    // CheckParameters judges the object as configured.
    g_CooperBall.SetParameters(&MyExpParam);
    g_CooperBall.SetBuffers(&g_ProcessBuffers, BlockReadyCallback);
    std::string why;
    if (!g_CooperBall.CheckParameters(&why)) {
        // One parameter is named for the refusal, tested in order: no taus first, then no sampling
        // windows, otherwise TAU(0) with the simulator's own reason.
        if (grc.m_nNumTaus == 0 || grc.Dyn_sfTaus.empty())
            report.Problem("NUMBER OF TAUS", std::to_string(grc.m_nNumTaus),
                           "simulated echo: " + why);
        else if (grc.m_nNumWindows == 0)
            report.Problem("SAMPLING WINDOWS", std::to_string(grc.m_nNumWindows),
                           "simulated echo: " + why);
        else
            report.Problem("TAU(0)", Num(grc.Dyn_sfTaus[0]), "simulated echo: " + why);
        // After a refusal nothing is described: the echo or sky would not be made.
        return;
    }
    // Without a sky (no --sky) the source plays its echo template, summarised in one line; with
    // one, each layer gets a line.
    if (!g_CooperBall.HasSky()) {
        report.Info("Simulated echo: from sample %u, %u samples, %u template(s)",
                    g_CooperBall.m_nEchoStart, g_CooperBall.m_nTemplateLength,
                    g_CooperBall.m_nTemplateCount);
        return;
    }
    const SkyGeometry& g = g_CooperBall.SkyGeometryUsed();
    report.Info(
        "Simulated sky %s: %zu layer(s) in circular complex Gaussian noise (deviation %g per "
        "part, no offset), profile rate %g Hz",
        g_CooperBall.SkyPath().c_str(), g_CooperBall.SkyLayers().size(),
        static_cast<double>(_SimulatedSky::kNoiseDeviation), g.profileRateHz);
    // Each layer goes on its own tab-indented line, described against the same geometry as the
    // heading.
    for (const SkyLayer& layer : g_CooperBall.SkyLayers())
        report.Info("\tlayer %s", DescribeSkyLayer(layer, g).c_str());
}
