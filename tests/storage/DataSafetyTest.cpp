// What the program removes, cuts, renames or replaces by itself never reaches what it does
// not own: hostile trees checked byte for byte, the proof of a file before it is cut, the
// removal of old days under a wrong clock, and a data directory that vanishes mid-run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "StorageFixture.h"
#include "platform/FileSystem.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"
#include "storage/InstanceLock.h"

namespace storage_test {
namespace {

// Sixteen complex samples of two 16-bit parts each, so one data block holds 16 × 4 = 64 bytes.
constexpr int32_t kElems = 16;
// The first block is 228 + 64 = 292 bytes and each later one 24 + 64 = 88, so a 20-block file is
// 292 + 19 × 88 = 1964 bytes.
constexpr uint64_t kFirstBlock = 228 + kElems * 4;  // first header and data
constexpr uint64_t kLaterBlock = 24 + kElems * 4;

// Steps one character past each match, so overlapping matches count too; the tests use it to
// require that a message is printed exactly once.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Everything under dir as lstat sees it: a link by its target text, a directory by a mark,
// a file by its bytes. Nothing is followed.
std::map<std::string, std::string> Tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // A missing directory gives an empty map instead of an exception from the iterator, so a tree
    // never built compares equal to one still absent.
    if (!fs::exists(fs::symlink_status(dir))) return out;
    // The iterator does not follow directory links by default, so a linked directory is one entry
    // with its target text and nothing beneath it.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(dir).string();
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            out[rel] = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

// A child process that holds the lock of dir until it is killed.
pid_t HoldLock(const fs::path& dir) {
    // The pipe lets the parent wait until the child reports whether it took the lock, so the case
    // does not go on before the lock is held.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        std::string why;
        const char ok = storage::LockDataDirectory(dir.string(), &why) ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        // The child never returns into the test. It sleeps, holding the lock, until Release kills
        // it.
        for (;;) pause();
    }
    char ok = 0;
    // A closed or short pipe reads as not locked, and the expectation below reports it with the
    // directory.
    const bool locked = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(locked) << dir;
    return pid;
}

void Release(pid_t pid) {
    // SIGKILL cannot be caught, and waitpid reaps the child so none is left running into the next
    // case.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

class DataSafetyTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        m_param.MyGPParam.m_nProcessFlags = PROCFLAG_DATATYPE_SHORT;
        m_param.MyGPParam.m_nSizeOfDataBlock = kElems * 4;
        m_param.MyGPParam.m_bDirPerDay = 1;
        m_param.MyGPParam.m_nDataBlocksPerFile = 100;
        m_buf.m_nRawBuffers = 1;
        // One raw buffer of kElems samples set to (i, −i), so every stored block has known
        // content.
        m_buf.m_ppBuf16 = {AllocComplex16(kElems)};
        m_buf.m_pSizes16 = {kElems};
        for (int i = 0; i < kElems; ++i) m_buf.m_ppBuf16[0][i] = Complex16{Int16(i), Int16(-i)};
        platform::FsSetFakeSpace(int64_t{100} << 30, int64_t{1} << 40);
        m_archive = m_root / "archive";
    }
    void TearDown() override {
        // Injected faults are cleared before anything else is torn down, and the data-directory
        // lock is released whether or not the test released it.
        platform::FsClearFaults();
        storage::ReleaseDataDirectoryLock();
        FreeAligned(m_buf.m_ppBuf16[0]);
        StorageFixture::TearDown();
    }

    // A data file of this experiment's set-up with `blocks` blocks, every block stamped
    // with time t.
    std::string OwnFile(int64_t t, int blocks = 1) {
        // The data path is saved and restored around the write, so the template directory gets
        // only this file and the caller's data path is unchanged afterwards.
        const fs::path saved = m_base;
        const fs::path dir = m_root / "template";
        SetDataDir(dir.string());
        {
            _DataWriter w;
            w.BuildHeaders(&m_param, m_fix);
            // The fake time is set after BuildHeaders and before the blocks, so every block is
            // stamped t.
            platform::SetFakeTime(t);
            testing::internal::CaptureStdout();
            for (int b = 0; b < blocks; ++b) EXPECT_TRUE(w.WriteBlock(Last16(m_buf)));
            w.Close();
            // The template write's output is dropped so it does not mix with what a test captures
            // later.
            testing::internal::GetCapturedStdout();
        }
        std::string bytes;
        // With a directory per day the file lies one level down, hence the recursive walk; the
        // bytes of the regular file found are returned.
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), {});
            }
        fs::remove_all(dir);
        SetDataDir(saved.string());
        // The clock goes back to 10:00 on day 123, whatever t was, so later steps run at that
        // time.
        platform::SetFakeTime(Day123(10, 0));
        return bytes;
    }
    static void Put(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // Own files for days of 2024 (day of the year), each stamped at noon of its day.
    void OwnDays(std::initializer_list<int> days, const std::string& expDir = "") {
        for (int d : days) {
            char name[64];
            // For d = 100 and no experiment directory this gives "d2024100/D2024100000.r"; a given
            // expDir must end in '/'.
            std::snprintf(name, sizeof name, "d2024%03d/%sD2024%03d000.r", d, expDir.c_str(), d);
            // Noon on January 1st plus d − 1 days is noon of day d; day 123 gives 2024-05-02
            // 12:00.
            Put(m_base / name, OwnFile(Utc(2024, 1, 1, 12, 0) + int64_t{d - 1} * 86400));
        }
    }

    // Blocks stored by one writer with --keep-days at the given moments; its stdout.
    std::string StoreAt(_DataWriter& w, std::initializer_list<int64_t> times) {
        testing::internal::CaptureStdout();
        for (int64_t t : times) {
            platform::SetFakeTime(t);
            EXPECT_TRUE(w.WriteBlock(Last16(m_buf)));
        }
        return testing::internal::GetCapturedStdout();
    }
    void Prepare(_DataWriter& w, int keepDays) {
        // Headers are built before the policy is set; keepDays is the only DiskPolicy field
        // changed from its default.
        w.BuildHeaders(&m_param, m_fix);
        DiskPolicy policy;
        policy.keepDays = keepDays;
        w.SetDiskPolicy(policy);
    }

    _ProcessBuffers m_buf;
    fs::path m_archive;  // outside the data tree
};

// One hostile layout. build lays it out, and act runs the writer or the lock against it. survive
// names paths that must stay as they were, and said is a message required exactly once (unchecked
// when empty).
struct Hostile {
    const char* label;
    std::function<void()> build;
    std::function<std::string()> act;  // what it printed or why it refused
    std::vector<std::string> survive;  // paths under the root kept byte for byte
    std::string said;                  // in what it printed
};

TEST_F(DataSafetyTest, HostileTreesKeepEveryByteThatIsNotTheirs) {
    const std::string precious = "archive copy, never to be touched\n";
    // Makes an act that stores two blocks with keepDays 2, at 23:59:59 on day 123 and 00:00:05 on
    // day 124, so the run crosses into a new day while storing. expName selects the layout with an
    // experiment directory in each day.
    const auto keepDays = [&](bool expName) {
        return [&, expName]() {
            m_param.MyGPParam.m_bExpNameInDir = expName;
            _DataWriter w;
            Prepare(w, 2);
            return StoreAt(w, {Day123(23, 59, 59), Day123(24, 0, 5)});
        };
    };
    // Repair's printing is dropped; the text it returns is what the case checks.
    const auto repair = [&]() {
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        testing::internal::CaptureStdout();
        const std::string said = w.RepairLastFile();
        testing::internal::GetCapturedStdout();
        return said;
    };
    // Every lock case must be refused, and the reason given becomes what was said.
    const auto lock = [&](const fs::path& dir) {
        return [&, dir]() {
            std::string why;
            EXPECT_FALSE(storage::LockDataDirectory(dir.string(), &why));
            return why;
        };
    };
    const std::string own = OwnFile(Day123(9, 0));
    std::string foreign = own;
    // The first 52 bytes are enough to read the 32-bit value at offset 48, which sizes the part of
    // the header that the offset below steps over.
    const uint32_t rcBytes = U32(std::vector<uint8_t>(own.begin(), own.begin() + 52), 48);
    // One bit is enough for a file otherwise identical to this experiment's to count as another's;
    // it must not be removed.
    foreign[24 + 24 + rcBytes + 28] ^= 0x01;  // another coherent integration count
    // Set by the lock-holding cases and killed after their act, so no holder outlives its case.
    pid_t holder = -1;

    const Hostile cases[] = {
        {"linked day directory pointing outside",
         [&] {
             Put(m_archive / "d2024100/D2024100000.r", own);
             Put(m_archive / "d2024100/D2024100001.r", own);
             fs::create_directories(m_base);
             // The day directory is a link to the archive, so removing it as an old day would
             // reach files outside the data tree.
             fs::create_directory_symlink(m_archive / "d2024100", m_base / "d2024100");
         },
         keepDays(false),
         {"data/d2024100"},
         "/d2024100 is a symbolic link: --keep-days never follows nor removes a link"},
        {"linked experiment directory",
         [&] {
             SetExpName("RUN1");
             Put(m_archive / "RUN1/D2024100000.r", own);
             fs::create_directories(m_base / "d2024100");
             fs::create_directory_symlink(m_archive / "RUN1", m_base / "d2024100/RUN1");
             // Days 121 and 122 are also laid out under RUN1, so the old day is not among the two
             // newest in the layout with the experiment name either.
             Put(m_base / "d2024121/RUN1/D2024121000.r", own);
             Put(m_base / "d2024122/RUN1/D2024122000.r", own);
         },
         keepDays(true),
         {"data/d2024100/RUN1"},
         "d2024100/RUN1 is a symbolic link"},
        {"linked file in an old day",
         [&] {
             Put(m_base / "d2024100/D2024100000.r", own);
             Put(m_archive / "D2024100001.r", own);
             // Next to a real file of the experiment, the old day holds a link to an archived
             // file; the day may be cleared, but the link entry and its target must stay.
             fs::create_symlink(m_archive / "D2024100001.r", m_base / "d2024100/D2024100001.r");
         },
         keepDays(false),
         {"data/d2024100/D2024100001.r"},
         "Cleared old day directory"},
        {"foreign file with a writer-like name",
         [&] { Put(m_base / "d2024100/D2024100000.r", "xx"); },
         keepDays(false),
         {"data/d2024100/D2024100000.r"},
         ""},
        {"another experiment's file in the flat layout",
         [&] {
             // The foreign copy must stay while the own file beside it may go, so the day is
             // cleared rather than removed.
             Put(m_base / "d2024100/D2024100000.r", foreign);
             Put(m_base / "d2024100/D2024100001.r", own);
         },
         keepDays(false),
         {"data/d2024100/D2024100000.r"},
         "Cleared old day directory"},
        {"linked newest file",
         [&] {
             Put(m_base / "d2024122/D2024122000.r", own);
             // Ten trailing zero bytes make the target look like a file repair would cut back;
             // reached through the link, it must keep its full length.
             Put(m_archive / "D2024123005.r", own + std::string(10, '\0'));
             fs::create_directories(m_base / "d2024123");
             fs::create_symlink(m_archive / "D2024123005.r", m_base / "d2024123/D2024123005.r");
         },
         repair,
         {"data/d2024123/D2024123005.r"},
         "is a symbolic link: start-up repair leaves it as it is"},
        {"lock file as a link",
         [&] {
             Put(m_archive / "precious", precious);
             fs::create_directories(m_base);
             // The lock name is a link to a file outside the tree, whose content must be neither
             // written nor cut.
             fs::create_symlink(m_archive / "precious", m_base / "radar-acq.lock");
         },
         lock(m_base),
         {"data/radar-acq.lock"},
         "radar-acq.lock is a symbolic link; it is never followed"},
        {"base directory inside that of a running run",
         [&] {
             Put(m_base / "d2024123/D2024123000.r", own);
             // The child holds the lock of the base, and the act then tries to lock a directory
             // inside it.
             holder = HoldLock(m_base);
         },
         lock(m_base / "d2024123"),
         {"data/d2024123/D2024123000.r"},
         "is inside "},
        {"base directory containing that of a running run",
         [&] {
             Put(m_base / "d2024123/D2024123000.r", own);
             // The reverse: the child holds a day directory, and the act tries to lock the base
             // that contains it.
             holder = HoldLock(m_base / "d2024123");
         },
         lock(m_base),
         {"data/d2024123/D2024123000.r"},
         "contains "},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.label);
        // Both trees are rebuilt from nothing for each case, and the flat layout without an
        // experiment name is restored, because a case may change them.
        fs::remove_all(m_base);
        fs::remove_all(m_archive);
        SetExpName("");
        m_param.MyGPParam.m_bExpNameInDir = 0;
        // Two newer days of this experiment, so an old day is not among the two newest.
        Put(m_base / "d2024121/D2024121000.r", own);
        Put(m_base / "d2024122/D2024122000.r", own);
        c.build();
        // The archive and the kept paths are recorded after build and before act, so the
        // comparison covers exactly what act could change.
        const auto archived = Tree(m_archive);
        std::map<std::string, std::string> kept;
        // Survive paths are given from the root, as "data/…", so they are looked up in the root's
        // tree. A link records its target text, so replacing it with a file or directory shows up
        // as a change.
        for (const std::string& p : c.survive) kept[p] = Tree(m_root)[p];

        const std::string said = c.act();
        // The holder is killed and this process's lock is released before the checks, so the next
        // case starts with no lock held.
        if (holder > 0) Release(holder);
        holder = -1;
        storage::ReleaseDataDirectoryLock();

        // The whole archive must match byte for byte, not only the listed paths.
        EXPECT_EQ(Tree(m_archive), archived);
        const auto after = Tree(m_root);
        for (const auto& [p, bytes] : kept) {
            // ASSERT, because at() below would throw on a missing path.
            ASSERT_TRUE(after.count(p)) << p;
            EXPECT_EQ(after.at(p), bytes) << p;
        }
        // Said once, even when a pass meets it twice.
        if (!c.said.empty()) {
            EXPECT_EQ(Count(said, c.said), 1u) << said;
        }
    }
}

// One repair case. spoil damages a copy of the sound file, and cutTo is its size after repair, or
// 0 when it must be set aside. said is part of the returned text, and taken lists set-aside names
// already in use.
struct RepairCase {
    const char* label;
    std::function<void(std::string&)> spoil;  // of a sound 20-block file
    uint64_t cutTo;                           // its size afterwards; 0: set aside
    const char* said;
    std::vector<std::string> taken;  // ".damaged" names that exist already
};

TEST_F(DataSafetyTest, RepairCutsOnlyAProvenTrailingBlockAndSetsAsideAnythingElse) {
    const std::string sound = OwnFile(Day123(9, 0), 20);
    const uint64_t whole = kFirstBlock + 19 * kLaterBlock;
    // Checks 292 + 19 × 88 = 1964, so the writer's layout matches the constants before any offset
    // below relies on them.
    ASSERT_EQ(sound.size(), whole);
    const uint32_t rcBytes = U32(std::vector<uint8_t>(sound.begin(), sound.begin() + 52), 48);
    // The size's lowest byte is at this offset and holds 64. XOR 0x08 gives 72, which does not
    // fit. XOR 0x80 gives 192, a whole number of profiles, so the first block seems to end at 228
    // + 192 = 420, where no header begins.
    const size_t blockSizeField = 24 + 24 + rcBytes + 8;  // processing header, data-block size
    // Copies the 24-byte header of the second block and writes number into its byte 6; followed by
    // 30 bytes, it adds 24 + 30 = 54 bytes to the file.
    const auto laterHeader = [&](uint32_t number) {
        std::string h = sound.substr(kFirstBlock, 24);
        h[6] = static_cast<char>(number);
        return h;
    };
    const RepairCase cases[] = {
        {"one flipped bit in the first header's data-block size",
         [&](std::string& f) { f[blockSizeField] ^= 0x08; },
         0,
         "its data-block size of 72 bytes does not fit its own dimensions",
         {}},
        {"a flipped bit that keeps the size a whole number of profiles",
         [&](std::string& f) { f[blockSizeField] ^= 0x80; },
         0,
         "block 1 at byte 420 does not begin with its header",
         {}},
        {"a corrupt later block header",
         [&](std::string& f) { f[kFirstBlock + 9 * kLaterBlock + 6] = 77; },
         0,
         "block 10 at byte",
         {}},
        {"a trailing cut block",
         [&](std::string& f) { f += laterHeader(20) + std::string(30, '\5'); },
         whole,
         "54 bytes cut off, its 20 complete blocks kept",
         {}},
        {"zeros a power cut left after the last block",
         [&](std::string& f) { f += std::string(50, '\0'); },
         whole,
         "50 bytes cut off, its 20 complete blocks kept",
         {}},
        {"garbage after the last block",
         [&](std::string& f) { f += std::string(30, '\7'); },
         0,
         "block 20 at byte",
         {}},
        {".damaged names taken",
         [&](std::string& f) { f[4] = 0; },
         0,
         "its first header is not a data file header",
         {".damaged", ".damaged.2"}},
    };
    const fs::path file = m_base / "d2024123/D2024123007.r";
    // The repair goes by names and headers alone: a clock a year ahead, or one back at
    // 2000-01-01 after a boot, changes nothing it does.
    for (const int64_t now : {Day123(10, 0), Utc(2025, 5, 2, 10, 0), Utc(2000, 1, 1, 10, 0)})
        for (const RepairCase& c : cases) {
            SCOPED_TRACE(c.label);
            SCOPED_TRACE(now);
            // Each pass starts without the base, so Put makes a day directory holding only the
            // spoilt file and the taken names.
            fs::remove_all(m_base);
            std::string spoilt = sound;
            c.spoil(spoilt);
            Put(file, spoilt);
            std::map<std::string, std::string> before;
            for (const std::string& t : c.taken) {
                // The taken names hold their own text, so the checks below show they were neither
                // overwritten nor moved.
                Put(file.string() + t, "earlier " + t);
                before[t] = "earlier " + t;
            }
            _DataWriter w;
            w.BuildHeaders(&m_param, m_fix);
            std::string dir;
            platform::SetFakeTime(now);
            testing::internal::CaptureStdout();
            // dir receives the directory of the file repair worked on, which must be the day
            // directory holding the newest file.
            const std::string said = w.RepairLastFile(&dir);
            testing::internal::GetCapturedStdout();
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_EQ(dir, file.parent_path().string());
            for (const auto& [t, bytes] : before)
                EXPECT_EQ(Tree(m_base)["d2024123/D2024123007.r" + t], bytes);
            if (c.cutTo != 0) {
                EXPECT_EQ(Tree(m_base)["d2024123/D2024123007.r"], spoilt.substr(0, c.cutTo));
            } else {
                // Set aside whole, under the first free name.
                const std::string to = c.taken.empty() ? ".damaged" : ".damaged.3";
                // The file is renamed, not copied: the old name is gone and the new one holds the
                // spoilt bytes unchanged.
                EXPECT_FALSE(fs::exists(file));
                EXPECT_EQ(Tree(m_base)["d2024123/D2024123007.r" + to], spoilt);
                EXPECT_NE(said.find("renamed to " + file.string() + to), std::string::npos) << said;
            }
        }
}

// disk lays out old days, and run drives the writer and returns all it printed. survive lists
// every top-level entry expected after the run, sorted. said holds messages each required exactly
// once.
struct ClockCase {
    const char* label;
    std::function<void()> disk;
    std::function<std::string(_DataWriter&)> run;
    std::vector<std::string> survive;  // day directories left
    std::vector<std::string> said;     // each exactly once
};

TEST_F(DataSafetyTest, KeepDaysNeverRemovesRecentDataWhateverTheClockSays) {
    // Turns days of 2024 into directory names, 118 into "d2024118".
    const auto days = [](std::initializer_list<int> list) {
        std::vector<std::string> out;
        for (int d : list) {
            char name[16];
            std::snprintf(name, sizeof name, "d2024%03d", d);
            out.push_back(name);
        }
        return out;
    };
    // Sorted, because the entries found on disk are compared after sorting.
    const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        std::sort(a.begin(), a.end());
        return a;
    };
    const ClockCase cases[] = {
        {"a clock a year ahead at start-up",
         [&] {
             OwnDays({116, 117, 118, 119, 120, 121, 122, 123});
         },
         [&](_DataWriter& w) {
             // 2025-05-02 is day 122 of 2025, hence d2025122. The clock is 365 days less 2 hours
             // past the newest block at noon on day 123 of 2024, the 364.9 days reported.
             platform::SetFakeTime(Utc(2025, 5, 2, 10, 0));
             testing::internal::CaptureStdout();
             w.RemoveOldDaysAtStartup();
             const std::string atStart = testing::internal::GetCapturedStdout();
             return atStart + StoreAt(w, {Utc(2025, 5, 2, 10, 1)});
         },
         join(days({116, 117, 118, 119, 120, 121, 122, 123}), {"d2025122"}),
         {"holds off: the clock (2025-05-02 10:00:00) is 364.9 days ahead of the newest stored "
          "block (2024-05-02 12:00:00)"}},
        {"a step forward of three days in the run",
         [&] {
             OwnDays({118, 119, 120, 121, 122});
         },
         [&](_DataWriter& w) {
             // Two blocks before and two after a jump of three days to day 126; the hold-off must
             // be said once, though two blocks follow the jump, and no day goes.
             return StoreAt(w, {Day123(10, 0), Day123(10, 1), Day123(10, 0) + 3 * 86400,
                                Day123(10, 1) + 3 * 86400});
         },
         days({118, 119, 120, 121, 122, 123, 126}),
         {"holds off"}},
        {"a boot at 2000-01-01 corrected forward",
         [&] {
             OwnDays({118, 119, 120, 121, 122});
         },
         [&](_DataWriter& w) {
             // Starts on 2000-01-01, then the clock is set to day 123 and crosses into day 124.
             // Days 118 to 121 go, while 122, 123, 124 and d2000001 stay.
             return StoreAt(w, {Utc(2000, 1, 1, 10, 0), Utc(2000, 1, 1, 10, 1), Day123(10, 0),
                                Day123(23, 59), Day123(24, 0, 5)});
         },
         join(days({122, 123, 124}), {"d2000001"}),
         {"holds off"}},
        {"a station off for two months",
         [&] {
             // Days 61 to 70 and keepDays 3. At start-up on day 123 the clock is 53 days less 2
             // hours, 52.9 days, past the newest block; the run ends with days 70, 123 and 124
             // left.
             OwnDays({61, 62, 63, 64, 65, 66, 67, 68, 69, 70});
         },
         [&](_DataWriter& w) {
             testing::internal::CaptureStdout();
             w.RemoveOldDaysAtStartup();
             const std::string atStart = testing::internal::GetCapturedStdout();
             return atStart + StoreAt(w, {Day123(10, 0), Day123(23, 59), Day123(24, 0, 5)});
         },
         days({70, 123, 124}),
         {"holds off: the clock (2024-05-02 10:00:00) is 52.9 days ahead"}},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_base);
        // The clock is reset before each layout; OwnDays also leaves it at this time.
        platform::SetFakeTime(Day123(10, 0));
        c.disk();
        _DataWriter w;
        // Only the two-months case keeps three days; the others keep two.
        Prepare(w, std::string(c.label).find("two months") != std::string::npos ? 3 : 2);
        const auto before = Tree(m_base);
        const std::string out = c.run(w);
        std::vector<std::string> left;
        // Only the top level of the base is listed: the day directories, including any new day the
        // run made.
        for (const auto& e : fs::directory_iterator(m_base))
            left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.survive) << out;
        for (const std::string& s : c.said) EXPECT_EQ(Count(out, s), 1u) << s << "\n" << out;
        // The days that stay keep every byte they held.
        const auto after = Tree(m_base);
        // Entries of removed days are skipped. Entries the run made are not in before, so only
        // bytes that existed and must stay are compared.
        for (const auto& [p, bytes] : before) {
            const std::string day = p.substr(0, p.find('/'));
            if (std::find(c.survive.begin(), c.survive.end(), day) == c.survive.end()) continue;
            ASSERT_TRUE(after.count(p)) << p;
            EXPECT_EQ(after.at(p), bytes) << p;
        }
    }
}

TEST_F(DataSafetyTest, ADirectoryThatCannotBeCleanedIsReportedOnceAndTriedAgain) {
    OwnDays({110, 122});
    _DataWriter w;
    Prepare(w, 2);
    // Removal calls are made to fail with EBUSY while the writer stores across midnight and into
    // the following days.
    platform::FsFailCalls(platform::FsOp::Remove, 1, EBUSY, 0);
    // Day123(24, 0, 5) is 00:00:05 on day 124 and Day123(48, 0, 5) the same time on day 125, so
    // two day boundaries pass under the fault.
    std::string out = StoreAt(w, {Day123(23, 59), Day123(24, 0, 5), Day123(24, 10, 0)});
    out += StoreAt(w, {Day123(48, 0, 5)});
    // Nothing went, and each directory is named once with its reason.
    EXPECT_TRUE(fs::exists(m_base / "d2024110/D2024110000.r"));
    // The full message for day 110 gives the directory, the file that could not go and the reason;
    // it must appear once over both boundaries.
    const std::string failed = "Cannot clean old day directory " + (m_base / "d2024110").string() +
                               ": cannot remove " + (m_base / "d2024110/D2024110000.r").string() +
                               ": " + std::strerror(EBUSY) + "; it is tried again at the next pass";
    EXPECT_EQ(Count(out, failed), 1u) << out;
    EXPECT_EQ(Count(out, "Cannot clean old day directory " + (m_base / "d2024122").string()), 1u)
        << out;
    // With the fault gone the fake space is set again as in SetUp. The pass at the next boundary,
    // day 126, removes both directories and reports that day 110 could be cleaned again.
    platform::FsClearFaults();
    platform::FsSetFakeSpace(int64_t{100} << 30, int64_t{1} << 40);
    out = StoreAt(w, {Day123(72, 0, 5)});
    EXPECT_EQ(Count(out, "Removed old day directory " + (m_base / "d2024110").string()), 1u) << out;
    EXPECT_EQ(Count(out, "Old day directory " + (m_base / "d2024110").string() +
                             " could be cleaned again"),
              1u)
        << out;
    EXPECT_FALSE(fs::exists(m_base / "d2024110"));
    EXPECT_FALSE(fs::exists(m_base / "d2024122"));
}

TEST_F(DataSafetyTest, KeepDaysRunsAtStartUp) {
    // With keepDays 2 at 10:00 on day 123, days 100 and 120 go, each reported once, while 121 and
    // 122 keep their files.
    OwnDays({100, 120, 121, 122, 123});
    _DataWriter w;
    Prepare(w, 2);
    testing::internal::CaptureStdout();
    // Start-up removal runs by itself, before any block is stored.
    w.RemoveOldDaysAtStartup();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(out, "Removed old day directory"), 2u) << out;
    EXPECT_FALSE(fs::exists(m_base / "d2024100"));
    EXPECT_FALSE(fs::exists(m_base / "d2024120"));
    EXPECT_TRUE(fs::exists(m_base / "d2024121/D2024121000.r"));
    EXPECT_TRUE(fs::exists(m_base / "d2024122/D2024122000.r"));
}

TEST_F(DataSafetyTest, AVanishedDataDirectoryIsAFaultAndIsLockedAgainBeforeStoring) {
    std::string why;
    // The base is locked before storing, as a run would do.
    ASSERT_TRUE(storage::LockDataDirectory(m_base.string(), &why)) << why;
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
    // The whole base, lock file included, is removed between two blocks.
    fs::remove_all(m_base);
    // The block written while the directory is gone fails. The next one makes and locks the
    // directory again and succeeds, so exactly one block is reported not stored.
    EXPECT_FALSE(w.WriteBlock(Last16(m_buf)));
    EXPECT_TRUE(w.WriteBlock(Last16(m_buf)));
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "Storage failing since"), 1u) << err;
    EXPECT_EQ(Count(err, "was removed while it was written (its directory is gone)"), 1u) << err;
    EXPECT_EQ(Count(err, "Data directory " + m_base.string() +
                             " vanished while the run went on: made again and locked again"),
              1u)
        << err;
    EXPECT_EQ(Count(err, "Storage resumed after 1 blocks not stored"), 1u) << err;
    // The new directory is locked again: a second run is refused.
    const pid_t pid = fork();
    if (pid == 0) {
        std::string childWhy;
        _exit(storage::LockDataDirectory(m_base.string(), &childWhy) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(FilesUnder(m_base).size(), 2u);  // the lock and the new data file
}

}  // namespace
}  // namespace storage_test
