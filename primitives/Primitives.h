#pragma once
// The vector primitives: every bulk operation on sample vectors goes through these.
//
// Contract shared by all of them:
//  - lengths are signed 32-bit element counts (never bytes);
//  - arguments are validated before anything is written: a null required pointer gives
//    PrimErrNullPtr (-8), a length below 1 gives PrimErrLength (-6), and nothing changes;
//  - copies run forward; source and destination must not overlap unless stated;
//  - every Int16 result saturates to -32768..32767, it never wraps;
//  - all functions are reentrant and may be called from several threads at once.
//
// Each primitive dispatches to the implementation chosen once by SelectPrimitiveVariant();
// before that call the generic implementation runs. All variants give identical results.

#include "primitives/PrimTypes.h"

// ---- variant selection -------------------------------------------------------------
// Reads the processor's features once and picks the widest variant available.
void SelectPrimitiveVariant();
// Index of the variant in use (0 = generic).
int GetPrimitiveVariant();
// Forces a variant (tests, benchmarks, or an operator comparing against the generic code).
// Returns false, changing nothing, when the processor or the build lacks that variant.
bool SetPrimitiveVariant(int variant);
// True when the given variant is built in and the processor supports it.
bool IsPrimitiveVariantAvailable(int variant);
// Number of variant slots (the highest index + 1); the name is for reports.
int PrimitiveVariantCount();
const char* PrimitiveVariantName(int variant);

// ---- memory: 32-byte aligned blocks, not zeroed; null for len < 1 or when memory runs out
Int16* AllocInt16(int32_t len);
Complex16* AllocComplex16(int32_t len);
Float32* AllocFloat32(int32_t len);
Complex32* AllocComplex32(int32_t len);
void FreeAligned(void* ptr);  // null is ignored

// ---- fill and copy ------------------------------------------------------------------
PrimStatus ZeroInt16(Int16* dst, int32_t len);
PrimStatus ZeroFloat32(Float32* dst, int32_t len);
PrimStatus ZeroComplex32(Complex32* dst, int32_t len);
PrimStatus FillInt16(Int16 value, Int16* dst, int32_t len);
PrimStatus FillComplex32(Complex32 value, Complex32* dst, int32_t len);
PrimStatus CopyInt16(const Int16* src, Int16* dst, int32_t len);
PrimStatus CopyComplex16(const Complex16* src, Complex16* dst, int32_t len);
PrimStatus CopyComplex32(const Complex32* src, Complex32* dst, int32_t len);

// ---- saturating 16-bit arithmetic ------------------------------------------------
PrimStatus AddInPlaceInt16(const Int16* src, Int16* srcdst, int32_t len);
// value 1 leaves srcdst unchanged, value 0 zeroes it, otherwise sat16(x * value).
PrimStatus MulConstInPlaceInt16(Int16 value, Int16* srcdst, int32_t len);
// Component-wise sat16(src1 + src2); scaleFactor 0 is the only value the system uses.
// For scaleFactor > 0 the sum is divided by 2^scaleFactor (rounded to nearest) before
// saturation.
PrimStatus AddComplex16Scaled(const Complex16* src1, const Complex16* src2, Complex16* dst,
                              int32_t len, int scaleFactor);

// ---- float arithmetic ---------------------------------------------------------------
PrimStatus AddFloat32(const Float32* src1, const Float32* src2, Float32* dst, int32_t len);
PrimStatus AddInPlaceFloat32(const Float32* src, Float32* srcdst, int32_t len);
PrimStatus AddComplex32(const Complex32* src1, const Complex32* src2, Complex32* dst, int32_t len);
PrimStatus AddInPlaceComplex32(const Complex32* src, Complex32* srcdst, int32_t len);
PrimStatus MulComplex32(const Complex32* src1, const Complex32* src2, Complex32* dst, int32_t len);
PrimStatus MulInPlaceComplex32(const Complex32* src, Complex32* srcdst, int32_t len);
PrimStatus ConjComplex32(const Complex32* src, Complex32* dst, int32_t len);
PrimStatus ConjInPlaceComplex32(Complex32* srcdst, int32_t len);
// srcdst = srcdst / src. Where |src|^2 is exactly 0 both parts become a negative quiet NaN
// and the result is PrimWarnDivByZero (6); the other elements are still valid.
PrimStatus DivInPlaceComplex32(const Complex32* src, Complex32* srcdst, int32_t len);
PrimStatus PowerSpectrumComplex32(const Complex32* src, Float32* dst, int32_t len);
// The products of the spectra combination, formed without a conjugated copy: dst = src1 x
// conj(src2), real part ac + bd and imaginary part bc - ad for src1 = a + jb and src2 =
// c + jd (the same bits as ConjComplex32 of src2 followed by MulComplex32). The Add forms
// add each product (or power, re^2 + im^2 as PowerSpectrumComplex32 forms it) to srcdst:
// srcdst = srcdst + product, as AddInPlace of the stored products would.
PrimStatus MulConjComplex32(const Complex32* src1, const Complex32* src2, Complex32* dst,
                            int32_t len);
PrimStatus AddMulConjComplex32(const Complex32* src1, const Complex32* src2, Complex32* srcdst,
                               int32_t len);
PrimStatus AddPowerSpectrumComplex32(const Complex32* src, Float32* srcdst, int32_t len);

// ---- conversion ---------------------------------------------------------------------
PrimStatus ConvertInt16ToFloat32(const Int16* src, Float32* dst, int32_t len);
PrimStatus ComplexToReal16(const Complex16* src, Int16* dstRe, Int16* dstIm, int32_t len);
// Either part may be null (taken as zeros); both null gives PrimErrNullPtr.
PrimStatus RealToComplex16(const Int16* re, const Int16* im, Complex16* dst, int32_t len);
PrimStatus RealToComplex32(const Float32* re, const Float32* im, Complex32* dst, int32_t len);

// ---- transforms -------------------------------------------------------------------------
// Opaque plan for 2^order complex points. Read-only once created: one plan may serve
// transforms on distinct arrays from several threads at once.
struct FftPlanComplex32;

// Creates a plan (order 0..27, mode one of FftNorm*, hint ignored beyond validation).
// Creating a plan of an order already planned in this process costs next to nothing.
PrimStatus FftPlanCreateComplex32(FftPlanComplex32** plan, int order, int normMode, int hint);
// dst[k] = s * sum_n src[n] exp(-j 2 pi k n / N); src may equal dst. work may be null.
PrimStatus FftForwardComplex32(const Complex32* src, Complex32* dst, const FftPlanComplex32* plan,
                               uint8_t* work);
// srcdst[n] = s * sum_k srcdst[k] exp(+j 2 pi k n / N). work may be null.
PrimStatus FftInverseInPlaceComplex32(Complex32* srcdst, const FftPlanComplex32* plan,
                                      uint8_t* work);
// Marks the plan released and frees it; null gives -8, a dead or foreign object -17.
PrimStatus FftPlanRelease(FftPlanComplex32* plan);

// ---- correlation and noise ---------------------------------------------------------
// dst[n] = sum_{i<len1} conj(src1[i]) * src2[i + n + lowLag], src2 zero outside 0..len2-1.
PrimStatus CrossCorrComplex32(const Complex32* src1, int32_t len1, const Complex32* src2,
                              int32_t len2, Complex32* dst, int32_t dstLen, int32_t lowLag);
// dst[i] = trunc(mean + stdDev * g), g standard normal by the polar method, clamped to
// int16. *seed is the 32-bit generator state: read at entry, advanced state written back.
PrimStatus GaussNoiseInt16(Int16* dst, int32_t len, Int16 mean, Int16 stdDev, uint32_t* seed);
