/*
 * Replays recorded raw files as if they were being acquired. PrepareFiles lists the path (one file
 * or a directory tree) in recording order, reads each file's first header and checks it against
 * the experiment and the raw buffer. If any file is refused, nothing is replayed. StartAcquisition
 * then runs ThreadMain on its own thread, which reads each block straight into the first 16-bit
 * buffer and calls the block-ready function. A stop leaves m_nFile and m_nBlock where they were,
 * so the next start resumes from there. SetPath resets everything, including the finished flag.
 */
#include "acquisition/ReplaySource.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include "config/ExpParam.h"
#include "primitives/PrimTypes.h"
#include "processing/ProcessBuffers.h"
#include "storage/DataFileName.h"
#include "storage/FileFormat.h"

// The one replay instance, handed to the rest of the program through the base-class pointer below.
_ReplaySource g_ReplaySource;
_AcquisitionManager* const g_pReplaySource = &g_ReplaySource;

namespace {

namespace fmt = storage::format;

// Blocks are read from disk straight into the Complex16 buffer: the file is little-endian.
static_assert(std::endian::native == std::endian::little,
              "the replay reads little-endian samples in place");
static_assert(sizeof(Complex16) == fmt::kShortComplexBytes, "a stored 16-bit sample is 4 bytes");

using fmt::kBasicHeaderBytes;
// The version every basic header must carry, both in the first-header check and in each replayed
// block.
constexpr uint32_t kFileVersion = fmt::kVersion;
// Refusals printed one by one before the rest are only counted.
constexpr size_t kMaxRefusalsShown = 10;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Byte offset of block b in a file whose blocks follow the first header.
uint64_t BlockOffset(const RecordedFileInfo& f, uint64_t b) {
    // Where block b starts, from the file's first header size and data block size, so a restart
    // can seek straight to m_nBlock.
    return fmt::BlockOffset(f.m_nFirstHeaderBytes, f.m_nDataBlockBytes, b);
}

// Both arguments are unsigned and a second defaults to 0, so a format with one %u ignores it. The
// text is cut at 255 characters.
std::string Format(const char* format, unsigned a, unsigned b = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Where a data file stands in the recording: the date and set number of its name
// ("D2026347012.r") and the suffix of its directory ("d2026347_100", "EXP_03"), read as
// numbers. Names of another form come after all recorded names, in byte-wise order.
struct RecordingKey {
    // False for any name that is not a raw data file name; such paths then sort only by their
    // bytes.
    bool named = false;
    unsigned year = 0, day = 0, set = 0;
    unsigned long long suffix = 0;
};

// A directory suffix: "_" and up to nine digits at the end of the name, else 0.
unsigned long long DirectorySuffix(const std::string& dir) {
    // Only the last underscore counts: for "run_2_EXP_03" the tail is "03".
    const size_t underscore = dir.rfind('_');
    if (underscore == std::string::npos) return 0;
    const std::string_view tail(dir.data() + underscore + 1, dir.size() - underscore - 1);
    // An empty tail, more than nine characters or any non-digit gives 0: "run_" and "x_12a" both
    // give 0. Nine digits at most keeps stoull within range.
    if (tail.empty() || tail.size() > 9) return 0;
    for (char c : tail)
        if (c < '0' || c > '9') return 0;
    return std::stoull(std::string(tail));
}

RecordingKey KeyOf(const std::string& path) {
    namespace fs = std::filesystem;
    RecordingKey k;
    const fs::path p(path);
    const std::string name = p.filename().string();
    storage::DataFileName n;
    // A name counts only if it parses and carries the raw prefix and extension. Anything else
    // keeps named false and its zero fields.
    if (!storage::ParseDataFileName(name, &n) || n.letter != fmt::kRawPrefix ||
        n.extension != fmt::kRawExtension)
        return k;
    k.named = true;
    k.year = unsigned(n.year);
    k.day = unsigned(n.day);
    k.set = unsigned(n.set);
    k.suffix = DirectorySuffix(p.parent_path().filename().string());
    return k;
}

// What a path is when it is not a directory or a regular file, for the refusal.
const char* KindOf(std::filesystem::file_type t) {
    using std::filesystem::file_type;
    // Only the file types that can reach a refusal get a name of their own.
    switch (t) {
        case file_type::fifo:
            return "a named pipe";
        case file_type::socket:
            return "a socket";
        case file_type::character:
            return "a character device";
        case file_type::block:
            return "a block device";
        default:
            return "not a regular file";
    }
}

}  // namespace

bool RecordedBefore(const std::string& a, const std::string& b) {
    const RecordingKey ka = KeyOf(a), kb = KeyOf(b);
    // Every named file comes before every unnamed one.
    if (ka.named != kb.named) return ka.named;
    if (ka.named) {
        if (ka.year != kb.year) return ka.year < kb.year;
        if (ka.day != kb.day) return ka.day < kb.day;
        // The directory suffix is compared before the set number, so all sets of a lower-numbered
        // directory come first within the same day.
        if (ka.suffix != kb.suffix) return ka.suffix < kb.suffix;
        if (ka.set != kb.set) return ka.set < kb.set;
    }
    // Equal keys, and all unnamed paths, fall back to byte-wise comparison, so the order is strict
    // for std::sort.
    return a < b;
}

// Joins the replay thread before the members it uses are destroyed.
_ReplaySource::~_ReplaySource() { StopAcquisition(); }

void _ReplaySource::SetPath(const std::string& path) {
    // Stopped first, so the thread is not reading m_Files or the position while they are cleared.
    StopAcquisition();
    m_szPath = path;
    m_Files.clear();
    m_bPrepared = false;
    m_nFile = 0;
    m_nBlock = 0;
    m_nRefused = 0;
    m_BlockTime = platform::TimeB{};
    // Clearing m_bFinished lets StartAcquisition run again over the new path.
    m_bFinished.store(false, std::memory_order_release);
    m_bFailed.store(false, std::memory_order_release);
    m_nDelivered.store(0, std::memory_order_release);
    m_nSkipped.store(0, std::memory_order_release);
}

std::string _ReplaySource::Summary() const {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Replay: %llu blocks replayed, %llu skipped, %zu files refused",
                  static_cast<unsigned long long>(Delivered()),
                  static_cast<unsigned long long>(Skipped()), Refused());
    return text;
}

// Only stores the pointer; PrepareFiles refuses to prepare while it is null.
bool _ReplaySource::SetParameters(_ExpParam* param) {
    m_pParam = param;
    return true;
}

bool _ReplaySource::SetBuffers(_ProcessBuffers* buffers, BlockReadyFunction fn) {
    m_pBuffers = buffers;
    m_pfnBlockReady = fn;
    m_pRaw = nullptr;
    m_nRawElements = 0;
    // The replay fills the first 16-bit buffer, and its size counts Complex16 elements, not bytes.
    // Without one, m_pRaw stays null and PrepareFiles refuses.
    if (buffers != nullptr && !buffers->m_ppBuf16.empty() && !buffers->m_pSizes16.empty()) {
        m_pRaw = buffers->m_ppBuf16[0];
        m_nRawElements = buffers->m_pSizes16[0];
    }
    return true;
}

// Returns the reason for the first check that fails, or an empty string when the file fits,
// checking in this order: raw data, 16-bit samples, channels, heights, whole profiles, profile
// count, then block size.
std::string _ReplaySource::Mismatch(const RecordedFileInfo& f) const {
    const _SysParam& sys = m_pParam->MySysParam;
    if (f.m_nExpType != 0 || (f.m_nProcessFlags & PROCFLAG_SPECTRA) != 0)
        return Format("it holds processed spectra (experiment type %u), not raw data",
                      f.m_nExpType);
    if (f.m_nElementBytes != fmt::kShortComplexBytes)
        return Format(
            "its samples are not 16-bit complex (format bits 0x%X of the processing "
            "flags); only raw 16-bit files can be replayed",
            f.m_nProcessFlags & PROCFLAG_DATATYPE_MASK);
    if (f.m_nChannels != sys.m_nChannels)
        return Format("it stores %u channels, the experiment has %u", f.m_nChannels,
                      sys.m_nChannels);
    if (f.m_nHeights != sys.m_nSamples)
        return Format(
            "it stores %u heights per profile, the experiment acquires %u samples "
            "per profile",
            f.m_nHeights, sys.m_nSamples);
    // m_nProfiles is 0 when the sample part did not divide into profiles, or when the file is not
    // raw.
    if (f.m_nProfiles == 0)
        return Format(
                   "its data block of %u bytes is not a whole number of profiles of %u "
                   "heights",
                   f.m_nDataBlockBytes, f.m_nHeights) +
               Format(" x %u channels x 4 bytes", f.m_nChannels);
    if (f.m_nProfiles != sys.m_nProfiles)
        return Format("it stores %u profiles per block, the experiment acquires %u", f.m_nProfiles,
                      sys.m_nProfiles);
    // A block is read straight into m_pRaw, so its size must equal 4 bytes x m_nRawElements
    // exactly. Larger blocks would overrun the buffer.
    if (uint64_t{f.m_nDataBlockBytes} != fmt::kShortComplexBytes * m_nRawElements)
        return Format("its blocks hold %u samples, the acquired block %u",
                      unsigned(f.m_nDataBlockBytes / fmt::kShortComplexBytes), m_nRawElements);
    return {};
}

bool _ReplaySource::ListRecordedFiles(
    std::vector<std::string>* paths,
    std::vector<std::pair<std::string, std::string>>* unusable) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path root(m_szPath);
    // symlink_status is checked first so that a missing path and a link to nowhere get different
    // messages.
    const fs::file_status linkStatus = fs::symlink_status(root, ec);
    if (ec || !fs::exists(linkStatus)) {
        std::printf("\nReplay: \"%s\" is neither a recorded raw file nor a directory\n",
                    m_szPath.c_str());
        return false;
    }
    const fs::file_status status = fs::status(root, ec);
    if (ec || !fs::exists(status)) {
        // A link whose target is missing, or a chain of links that never ends.
        std::printf("\nReplay: \"%s\" is a symbolic link that leads nowhere (%s)\n",
                    m_szPath.c_str(), ec ? ec.message().c_str() : "its target does not exist");
        return false;
    }
    // A single regular file is replayed whatever its extension.
    if (fs::is_regular_file(status)) {
        paths->push_back(m_szPath);
        return true;
    }
    if (!fs::is_directory(status)) {
        // Reading a named pipe would wait for a writer for ever.
        std::printf("\nReplay: \"%s\" is %s, not a recorded raw file or a directory; refused\n",
                    m_szPath.c_str(), KindOf(status.type()));
        return false;
    }

    // Directory links are followed, each real directory once: a link back to a directory
    // above it is reported, not walked for ever.
    std::set<fs::path> visited;
    // The root is marked visited, so a link inside the tree that points back to it is refused
    // rather than walked.
    visited.insert(fs::canonical(root, ec));
    fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
    // Errors from listing or stepping end the loop and are reported after it.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code entryEc;
        const fs::file_status st = fs::status(path, entryEc);
        // Entries that cannot be examined are skipped. They are refused by name only when they are
        // links.
        if (entryEc || !fs::exists(st)) {
            if (fs::is_symlink(it->symlink_status(entryEc)))
                unusable->emplace_back(path.string(),
                                       "is a symbolic link that leads nowhere (a missing "
                                       "target or a loop of links): refused");
            continue;
        }
        if (fs::is_directory(st)) {
            const fs::path real = fs::canonical(path, entryEc);
            // A directory reached a second time, by any route, is reported and not entered again.
            // Its canonical path already being in visited is what detects the loop.
            if (!entryEc && !visited.insert(real).second) {
                unusable->emplace_back(path.string(), "is a symbolic link loop back to \"" +
                                                          real.string() + "\": not followed");
                it.disable_recursion_pending();
            }
            continue;
        }
        // Files without the raw extension are ignored silently; only raw-named files that are not
        // regular files are refused.
        if (path.extension() != fmt::kRawExtension) continue;
        if (!fs::is_regular_file(st)) {
            unusable->emplace_back(path.string(), std::string("is ") + KindOf(st.type()) +
                                                      ", not a recorded raw file: refused");
            continue;
        }
        paths->push_back(path.string());
    }
    if (ec) {
        std::printf("\nReplay: cannot list \"%s\": %s\n", m_szPath.c_str(), ec.message().c_str());
        return false;
    }
    // Recording order: year, day, directory suffix and set number, as numbers.
    std::sort(paths->begin(), paths->end(), RecordedBefore);
    // A tree that holds only unusable entries still returns true, so PrepareFiles refuses them by
    // name.
    if (paths->empty() && unusable->empty()) {
        std::printf("\nReplay: no recorded raw files (\".r\") in \"%s\"\n", m_szPath.c_str());
        return false;
    }
    return true;
}

// Clears the prepared state first, so a refusal leaves nothing to replay. It runs once per path,
// from StartAcquisition, while m_bPrepared is false.
bool _ReplaySource::PrepareFiles() {
    namespace fs = std::filesystem;
    m_Files.clear();
    m_bPrepared = false;
    if (m_pParam == nullptr || m_pRaw == nullptr || m_nRawElements == 0) {
        std::printf("\nReplay: the source has no experiment or no raw buffer to fill\n");
        return false;
    }

    std::vector<std::string> paths;
    // Paths that cannot be replayed, each with its reason: they are refused by name.
    std::vector<std::pair<std::string, std::string>> unusable;
    if (!ListRecordedFiles(&paths, &unusable)) return false;

    size_t refused = 0;
    uint64_t blocks = 0;
    // Unusable paths count first, so they use up the ten refusals that are printed one by one.
    for (const auto& [path, why] : unusable) {
        if (++refused <= kMaxRefusalsShown)
            std::printf("\nReplay file \"%s\" %s\n", path.c_str(), why.c_str());
    }
    for (const std::string& path : paths) {
        RecordedFileInfo info;
        std::string why;
        if (!ReadRecordedFileInfo(path, &info, &why)) {
            if (++refused <= kMaxRefusalsShown)
                std::printf("\nReplay file \"%s\" %s\n", path.c_str(), why.c_str());
            continue;
        }
        // Files whose headers read correctly are then checked against the experiment; the first
        // mismatch is their reason.
        why = Mismatch(info);
        if (!why.empty()) {
            if (++refused <= kMaxRefusalsShown)
                std::printf("\nReplay file \"%s\" does not fit the experiment: %s\n", path.c_str(),
                            why.c_str());
            continue;
        }
        // A cut-off last block adds one to the skipped count; the file itself is still replayed.
        if (info.m_nTailBytes != 0) {
            std::printf(
                "\nReplay file \"%s\" ends in %llu bytes of an incomplete block, which "
                "are not replayed\n",
                path.c_str(), static_cast<unsigned long long>(info.m_nTailBytes));
            m_nSkipped.fetch_add(1, std::memory_order_acq_rel);
        }
        blocks += info.m_nBlocks;
        m_Files.push_back(std::move(info));
    }
    if (refused > kMaxRefusalsShown)
        std::printf("\nReplay: %zu more files refused\n", refused - kMaxRefusalsShown);
    // All or nothing: one refused file stops the whole replay. With 13 refusals, ten are printed,
    // "3 more" is added, and the list is emptied.
    if (refused != 0) {
        m_Files.clear();
        m_nRefused = refused;
        // Skips counted from file tails above are undone, since no file will be replayed.
        m_nSkipped.store(0, std::memory_order_release);
        std::printf("\nReplay: %zu of %zu files refused; nothing is replayed\n", refused,
                    paths.size() + unusable.size());
        std::printf("%s\n", Summary().c_str());
        return false;
    }
    std::printf("\nReplay: %llu blocks in %zu files from \"%s\"\n",
                static_cast<unsigned long long>(blocks), m_Files.size(), m_szPath.c_str());
    m_bPrepared = true;
    return true;
}

bool _ReplaySource::StartAcquisition() {
    std::unique_lock<std::mutex> lock(m_Lock);
    // Joins any earlier replay thread, so the new one starts from the position the old one left.
    WaitForThreadLocked(lock);
    if (!m_bPrepared && !PrepareFiles()) return false;
    // After a full replay, starting again does nothing until SetPath clears the finished flag.
    if (m_bFinished.load(std::memory_order_acquire)) return false;
    m_bStop.store(false, std::memory_order_release);
    // Made under the lock: a stop the new thread raises from its first block-ready call
    // waits for the lock and then finds itself recorded as the delivering thread.
    m_Thread = std::thread(&_ReplaySource::ThreadMain, this);
    m_DeliveringThread = m_Thread.get_id();
    return true;
}

// Always returns true. The stop flag makes the thread end at its next check, leaving m_nFile and
// m_nBlock on the block not yet delivered.
bool _ReplaySource::StopAcquisition() {
    std::unique_lock<std::mutex> lock(m_Lock);
    m_bStop.store(true, std::memory_order_release);
    // From inside the block-ready call: the thread ends by itself when the call returns.
    if (m_DeliveringThread == std::this_thread::get_id()) return true;
    WaitForThreadLocked(lock);
    return true;
}

void _ReplaySource::WaitForThreadLocked(std::unique_lock<std::mutex>& lock) {
    // One joiner at a time; the others wait until it has joined, so every caller returns
    // with the thread ended and its position (m_nFile, m_nBlock) visible.
    m_ThreadEnded.wait(lock, [&] { return !m_bJoining; });
    // Nothing to join when no thread was started or another caller has already joined it.
    if (!m_Thread.joinable()) return;
    // Moved out under the lock, so m_Thread is no longer joinable for callers that come later.
    std::thread thread = std::move(m_Thread);
    m_bJoining = true;
    // Unlocked while joining: the delivering thread may still ask for a stop.
    lock.unlock();
    thread.join();
    lock.lock();
    m_bJoining = false;
    m_DeliveringThread = std::thread::id();
    m_ThreadEnded.notify_all();
}

void _ReplaySource::ThreadMain() {
    // Runs from the saved position: after a stop, m_nFile and m_nBlock point at the next block to
    // deliver.
    while (m_nFile < m_Files.size()) {
        // A false return means a stop. m_bFinished stays false, so StartAcquisition can resume
        // here.
        if (!ReplayFile()) return;  // stopped: resume at m_nFile / m_nBlock
        ++m_nFile;
        m_nBlock = 0;
    }
    // Reached only when every file is done, including files whose rest was skipped after a read
    // failure.
    std::printf("\nReplay finished: %llu blocks from %zu files%s\n",
                static_cast<unsigned long long>(Delivered()), m_Files.size(),
                Failed() ? ", some blocks could not be read (see above)" : "");
    std::fflush(stdout);
    m_bFinished.store(true, std::memory_order_release);
}

bool _ReplaySource::ReplayFile() {
    const RecordedFileInfo& f = m_Files[m_nFile];
    // Nothing left in this file, so it is not opened; this also covers files with no complete
    // block.
    if (m_nBlock >= f.m_nBlocks) return true;
    if (m_bStop.load(std::memory_order_acquire)) return false;

    // Opened again on each call, so a restart reopens the file at its saved block.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(f.m_szPath.c_str(), "rb"));
    // Skips the rest of the file after a failed read, with the reason.
    auto skip = [&](const char* why) {
        std::printf("\nReplay file \"%s\", block %llu: %s; the rest of the file is skipped\n",
                    f.m_szPath.c_str(), static_cast<unsigned long long>(m_nBlock), why);
        std::fflush(stdout);
        m_bFailed.store(true, std::memory_order_release);
        // Every block from the failed one to the end counts as skipped. Returning true moves the
        // thread on to the next file.
        m_nSkipped.fetch_add(f.m_nBlocks - m_nBlock, std::memory_order_acq_rel);
        return true;
    };
    if (!file) return skip("the file cannot be opened any more");
    const uint64_t offset = BlockOffset(f, m_nBlock);
    // fseek takes a long, so an offset beyond LONG_MAX is skipped rather than converted to a wrong
    // position.
    if (offset > uint64_t(LONG_MAX) || std::fseek(file.get(), long(offset), SEEK_SET) != 0)
        return skip("cannot seek to the block");

    for (; m_nBlock < f.m_nBlocks; ++m_nBlock) {
        if (m_bStop.load(std::memory_order_acquire)) return false;
        if (std::fread(m_BasicHeader, 1, kBasicHeaderBytes, file.get()) != kBasicHeaderBytes)
            return skip("its basic header cannot be read");
        const uint32_t headerBytes = fmt::GetU32(m_BasicHeader + fmt::basic::kHeaderSize);
        const uint32_t version = fmt::GetU16(m_BasicHeader + fmt::basic::kVersion);
        const uint32_t number = fmt::GetU32(m_BasicHeader + fmt::basic::kBlockCount);
        // Block 0's basic header gives the size of the whole first header; every later one gives
        // just the basic header's size.
        const uint32_t expected = m_nBlock == 0 ? f.m_nFirstHeaderBytes : kBasicHeaderBytes;
        if (headerBytes != expected) return skip("its header size is wrong");
        if (version != kFileVersion) return skip("its format version is not 1103");
        if (number != m_nBlock) return skip("its block number is out of sequence");
        // On block 0, the rest of the first header lies between the basic header and the samples,
        // so it is passed over.
        if (m_nBlock == 0 &&
            std::fseek(file.get(), long(f.m_nFirstHeaderBytes - kBasicHeaderBytes), SEEK_CUR) != 0)
            return skip("cannot pass the experiment headers");
        // Reads straight into the shared raw buffer; Mismatch has made its size equal the block
        // size.
        if (std::fread(m_pRaw, 1, f.m_nDataBlockBytes, file.get()) != f.m_nDataBlockBytes)
            return skip("its samples cannot be read");
        // A stop raised while reading leaves this block to the next start.
        if (m_bStop.load(std::memory_order_acquire)) return false;
        // The block keeps the time it was recorded at: seconds, milliseconds, zone, flag.
        m_BlockTime.time = fmt::GetU32(m_BasicHeader + fmt::basic::kTime);
        m_BlockTime.millitm = fmt::GetU16(m_BasicHeader + fmt::basic::kMillis);
        m_BlockTime.timezone = fmt::GetI16(m_BasicHeader + fmt::basic::kTimeZone);
        m_BlockTime.dstflag = fmt::GetI16(m_BasicHeader + fmt::basic::kDstFlag);
        // The block-ready function sees the samples in the raw buffer and the recorded time in
        // m_BlockTime.
        m_pfnBlockReady(true);
        // Counted after the call returns, so a stop raised inside the call still counts this block
        // as delivered.
        m_nDelivered.fetch_add(1, std::memory_order_acq_rel);
    }
    return true;
}
