#include "stages/SpectraToIntegration.h"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "stages/IncohIntegration.h"
#include "stages/SpecCombination.h"
#include "stages/Spectra.h"

namespace {

// Bytes of spectra (all channels) one chunk of heights carries through the four stages:
// with the products and sums of those heights it stays within a core's second-level cache.
constexpr size_t kChunkSpectraBytes = 128u << 10;

// One worker's share: chunks of heights [h0, h1), each through transforms, DC, products
// and sums. Chunk i covers heights i x m_nChunk .. (i + 1) x m_nChunk - 1 (clipped to H).
class parallel_SpectraToIntegration_32fc {
public:
    // The three steps hold their parameters (FusedSpectraFunction made sure of it).
    parallel_SpectraToIntegration_32fc(const ProcessStep& spectra, bool firstOfIntegration,
                                       uint32_t chunk)
        : m_SpectraStep(spectra),
          m_CombStep(*spectra.m_pNext),
          m_IncohStep(*spectra.m_pNext->m_pNext),
          m_Spectra(*spectra.m_Params.Get<SpectraParams>()),
          m_Comb(*m_CombStep.m_Params.Get<SpecCombinationParams>()),
          m_Incoh(*m_IncohStep.m_Params.Get<IncohIntegrationParams>()),
          m_bFirst(firstOfIntegration),
          m_nChunk(chunk) {}

    void operator()(const tbb::blocked_range<unsigned int>& r) const {
        const uint32_t H = m_Spectra.heights;
        for (unsigned int i = r.begin(); i != r.end(); ++i) {
            const uint32_t h0 = i * m_nChunk;
            const uint32_t h1 = H - h0 < m_nChunk ? H : h0 + m_nChunk;
            Transforms(h0, h1);
            ChannelsDC(h0, h1);
            ProductsAndSums(h0, h1);
        }
    }

private:
    // The transforms of every channel at these heights, as parallel_Spectra_PHCh_32fc
    // makes them: transform t = (c x H + h) x G + g at t x F.
    void Transforms(uint32_t h0, uint32_t h1) const {
        const uint32_t H = m_Spectra.heights, C = m_Spectra.channels;
        const uint32_t F = m_Spectra.fftPoints, G = m_Spectra.profiles / F;
        const parallel_Spectra_PHCh_32fc body(m_SpectraStep.In<Complex32>(),
                                              m_SpectraStep.Out<Complex32>(), F, m_Spectra.plan);
        for (uint32_t c = 0; c < C; ++c)
            body(tbb::blocked_range<unsigned int>((c * H + h0) * G, (c * H + h1) * G, 1));
    }

    void ChannelsDC(uint32_t h0, uint32_t h1) const {
        if ((m_Spectra.flags & PROCFLAG_SAVE_CHANNELS_DC) == 0 || m_Spectra.dcStep == nullptr)
            return;
        const ProcessStep& dcStep = *m_Spectra.dcStep;
        const ChannelsDCParams* dc = dcStep.m_Params.Get<ChannelsDCParams>();
        if (dc == nullptr) return;
        const parallel_GetChannelsDC_PHCh_32fc body(dcStep.In<Complex32>(), dcStep.Out<Complex32>(),
                                                    dc->fftPoints, dc->groups, dc->complementary);
        const uint32_t H = m_Spectra.heights, C = m_Spectra.channels;
        for (uint32_t c = 0; c < C; ++c)
            body(tbb::blocked_range<unsigned int>(c * H + h0, c * H + h1, 1));
    }

    // For every pair: the products of these heights (the combination's arithmetic) summed
    // over each height's G groups in group order (the integration's) and added into the
    // output, which is zeroed first at the first block of an integration. Self pairs come
    // first in the list (checked at set-up), so self pair s and cross pair x own the output
    // vectors s x H + h and x x H + h. With one group per block the products go straight
    // into the output; with several, the group sums are formed in this chunk's slice of the
    // combination's scratch vector.
    void ProductsAndSums(uint32_t h0, uint32_t h1) const {
        const uint32_t H = m_Spectra.heights;
        const uint32_t P = m_Comb.profiles, F = m_Comb.fftPoints, G = P / F;
        const size_t n = size_t(P) * H;       // values per channel
        const size_t first = size_t(h0) * P;  // this chunk's first position
        const uint32_t heights = h1 - h0;
        const int32_t len = int32_t(size_t(heights) * P);
        const Complex32* in = m_CombStep.In<Complex32>();
        Complex32* scratch = m_Comb.scratch + first;  // this chunk's slice, owned
        const SpecPair* pairs = m_Comb.pairs;
        uint32_t self = 0, cross = 0;
        for (uint32_t k = 0; k < m_Comb.combinations; ++k) {
            const SpecPair pair = pairs[k];
            const Complex32* a = in + pair.first * n + first;
            if (pair.first == pair.second) {
                Float32* out = m_IncohStep.Out<Float32>() + (size_t(self++) * H + h0) * F;
                if (G == 1) {
                    if (m_bFirst) ZeroFloat32(out, len);
                    AddPowerSpectrumComplex32(a, out, len);
                    continue;
                }
                Float32* prod = reinterpret_cast<Float32*>(scratch);
                PowerSpectrumComplex32(a, prod, len);
                SumGroups(prod, out, heights, P, F, G);
            } else {
                const Complex32* b = in + pair.second * n + first;
                Complex32* out = m_Incoh.outCross + (size_t(cross++) * H + h0) * F;
                if (G == 1) {
                    if (m_bFirst) ZeroComplex32(out, len);
                    AddMulConjComplex32(a, b, out, len);
                    continue;
                }
                MulConjComplex32(a, b, scratch, len);
                SumGroups(reinterpret_cast<Float32*>(scratch), reinterpret_cast<Float32*>(out),
                          heights, 2 * P, 2 * F, G);
            }
        }
    }

    // Products of `heights` heights at prod (stride `stride` floats, G groups of `width`
    // floats each) summed per height into the consecutive output vectors at out. The
    // group sums are formed in place in group 0 ((g0 + g1) + g2 ...), the order in which
    // the integration forms them in its scratch; a sum added to a zeroed output is what
    // the integration's zero-then-add gives.
    void SumGroups(Float32* prod, Float32* out, uint32_t heights, uint32_t stride, uint32_t width,
                   uint32_t G) const {
        for (uint32_t h = 0; h < heights; ++h) {
            Float32* v = prod + size_t(h) * stride;
            for (uint32_t g = 1; g < G; ++g)
                AddInPlaceFloat32(v + size_t(g) * width, v, int32_t(width));
            Float32* o = out + size_t(h) * width;
            if (m_bFirst) ZeroFloat32(o, int32_t(width));
            AddInPlaceFloat32(v, o, int32_t(width));
        }
    }

    const ProcessStep& m_SpectraStep;
    const ProcessStep& m_CombStep;
    const ProcessStep& m_IncohStep;
    const SpectraParams& m_Spectra;
    const SpecCombinationParams& m_Comb;
    const IncohIntegrationParams& m_Incoh;
    bool m_bFirst;
    uint32_t m_nChunk;
};

}  // namespace

bool FollowedByCombinationAndIntegration(const ProcessStep* spectra) {
    const ProcessStep* comb = spectra->m_pNext;
    if (spectra->m_Params.Get<SpectraParams>() == nullptr ||
        spectra->m_pfnNext != SpecCombination_32fc || comb == nullptr ||
        comb->m_pfnNext != IncohIntegration_32fc || comb->m_pNext == nullptr ||
        comb->m_pNext->m_Params.Get<IncohIntegrationParams>() == nullptr)
        return false;
    const SpecCombinationParams* combParams = comb->m_Params.Get<SpecCombinationParams>();
    return combParams != nullptr && combParams->scratch != nullptr;
}

ProcessFunction FusedSpectraFunction(const ProcessStep* spectra) {
    return FollowedByCombinationAndIntegration(spectra) ? SpectraThroughIntegration : nullptr;
}

bool SpectraThroughIntegration(ProcessStep* spectra) {
    // Unlinked, as a stage is run alone: the spectra stage by itself.
    if (spectra->m_pfnNext == nullptr) return Par_Spectra_PHCh_32fc(spectra);
    const SpectraParams& v = *spectra->m_Params.Get<SpectraParams>();
    ProcessStep* incohStep = spectra->m_pNext->m_pNext;
    IncohIntegrationParams& incoh = *incohStep->m_Params.Get<IncohIntegrationParams>();
    const uint32_t blocks = incoh.blocksPerInt;
    const bool first = incoh.blocksToGo == blocks;

    const size_t heightBytes = size_t(v.channels) * v.profiles * sizeof(Complex32);
    const uint32_t chunk =
        heightBytes >= kChunkSpectraBytes ? 1u : uint32_t(kChunkSpectraBytes / heightBytes);
    const unsigned int chunks = (v.heights + chunk - 1) / chunk;
    tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<unsigned int>(0, chunks, 1),
                      parallel_SpectraToIntegration_32fc(*spectra, first, chunk), partitioner);

    // The integration's verdict, as IncohIntegration_32fc gives it.
    if (--incoh.blocksToGo != 0) return false;
    incoh.blocksToGo = blocks;
    return ContinueChain(incohStep);
}
