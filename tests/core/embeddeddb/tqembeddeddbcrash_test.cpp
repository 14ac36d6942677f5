// Crash consistency: a child process puts records and flushes in a loop, reporting each acknowledged
// flush on a pipe, while level-0 compactions and blob collections run in its background; it is
// killed with SIGKILL at chosen points of the flush (after a blob append, after a table rename,
// between the manifest and "CURRENT", inside the "CURRENT" write) or of a job (during a
// compaction's merge, before it unlinks its inputs, during a collection's rewrite, before its
// deletions), at a random file operation, or at a random moment. After every kill the parent
// reopens the directory and checks that "CURRENT" names a complete manifest, every listed table
// opens, blob references match their CRC and every acknowledged record reads back with its newest
// value. A third test checks the order of fsyncs and renames of one flush with strace.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/tqchildprocess.h"
#include "support/tqembeddeddbtestdb.h"
#include "support/tqtempdir.h"

using namespace tqEmbeddedDbDetail;
using Access = TqEmbeddedDbTestAccess;
using tqDbPlatform::FaultPoint;

namespace {

constexpr uint64_t kThreshold = 1024;

// Deterministic content of a key's value written at a sequence, so the parent can check any value
// it reads back without having been sent the bytes. Keys starting "s-" always get small values
// (no blob file), keys starting "b-" mostly large ones, other keys a mix.
std::string valueFor(const std::string& key, uint64_t sequence) {
    uint64_t state = std::hash<std::string>()(key) ^ (sequence * 0x9e3779b97f4a7c15ull);
    auto next = [&]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    const int largeOneIn = key.compare(0, 2, "s-") == 0 ? 0 : (key.compare(0, 2, "b-") == 0 ? 1 : 4);
    const bool large = largeOneIn != 0 && next() % largeOneIn == 0;
    const std::size_t length = large ? kThreshold + 1 + next() % 3000 : 1 + next() % 300;
    std::string out(length, '\0');
    for (char& c : out)
        c = static_cast<char>(next());
    return out;
}

enum KillKind {
    // the flush
    AfterBlobAppend,
    AfterTableRename,
    BetweenManifestAndCurrent,
    InsideCurrent,
    RandomOperation,
    Async,
    // the background jobs (on a thread other than the child's main one)
    CompactionMerge,
    CompactionBeforeUnlinks,
    CollectionRewrite,
    CollectionBeforeDeletions,
    RandomJobOperation,
    AsyncWithJobs,
    KindCount
};
const char* const kKindNames[] = {
    "after blob append",           "after table rename",         "between manifest and CURRENT",
    "inside CURRENT",              "at random operation",        "at random moment",
    "during a compaction's merge", "before compaction unlinks",  "during a collection's rewrite",
    "before collection deletions", "at random job operation",    "at random moment with jobs"};

// What the child writes: records of every kind (flush kills), small values only so that only
// compactions run, or a few large keys overwritten again and again, waiting for each collection.
enum Workload { Mixed, CompactionOnly, CollectionHeavy };

Workload workloadOf(int kind) {
    switch (kind) {
    case CompactionMerge:
    case CompactionBeforeUnlinks:
        return CompactionOnly;
    case CollectionRewrite:
    case CollectionBeforeDeletions:
        return CollectionHeavy;
    default:
        return Mixed;
    }
}

struct Plan {
    int kind = Async;
    int nth = 1; // which occurrence stops the child
    int sub = 0; // inside CURRENT: 0 after its open, 1 after its write, 2 after its fsync
};

Plan gPlan;
int gSeen = 0;
std::string gLastOpen;
pthread_t gMainThread;
std::mutex gObserverMutex; // job threads call the observer too

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs in the child after each file operation; stops the child where the plan says, and the
// parent, seeing it stopped, kills it.
void observer(FaultPoint point, const char* path) {
    const std::string p = path ? path : "";
    const bool onJob = !pthread_equal(pthread_self(), gMainThread);
    std::lock_guard<std::mutex> lock(gObserverMutex);
    if (point == FaultPoint::Open && !onJob)
        gLastOpen = p;
    const bool intoCurrent = point == FaultPoint::Rename && endsWith(p, "/CURRENT");
    const bool jobOutput = point == FaultPoint::Open && p.find("/staging/L1-") != std::string::npos;
    bool match = false;
    switch (gPlan.kind) {
    case AfterBlobAppend:
        match = !onJob && point == FaultPoint::Write;
        break;
    case AfterTableRename:
        match = !onJob && point == FaultPoint::Rename && p.find("/tables/") != std::string::npos;
        break;
    case BetweenManifestAndCurrent:
        match = !onJob && point == FaultPoint::Rename && endsWith(p, ".dbm");
        break;
    case InsideCurrent: {
        const FaultPoint steps[] = {FaultPoint::Open, FaultPoint::Pwrite, FaultPoint::Fsync};
        match = !onJob && point == steps[gPlan.sub] && endsWith(gLastOpen, "CURRENT.tmp");
        break;
    }
    case RandomOperation:
        match = !onJob;
        break;
    case CompactionMerge:
        match = onJob && jobOutput;
        break;
    case CompactionBeforeUnlinks:
    case CollectionBeforeDeletions:
        match = onJob && intoCurrent; // the job's manifest is in place; its deletions follow
        break;
    case CollectionRewrite:
        match = onJob && (jobOutput || point == FaultPoint::Write || point == FaultPoint::Pwrite);
        break;
    case RandomJobOperation:
        match = onJob;
        break;
    default:
        break;
    }
    if (match && ++gSeen == gPlan.nth)
        ::raise(SIGSTOP);
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(5);
        done += static_cast<std::size_t>(n);
    }
}

// The child: rounds of puts (some large, some deletes, some index entries, as the workload says)
// and a flush, each acknowledged with the batch's records and then "F". Compactions and collections
// start behind the flushes.
int childBody(const std::string& root, uint64_t seed, int fd, Workload workload) {
    gMainThread = pthread_self();
    tqDbPlatform::setOperationObserver(&observer);
    TqEmbeddedDb db;
    TqEmbeddedDbOptions options;
    options.blobThresholdBytes = kThreshold;
    if (!Access::open(db, root, options).ok())
        return 3;
    std::mt19937_64 rng(seed);
    const int rounds = workload == Mixed ? 8 : 12;
    for (int round = 0; round < rounds; ++round) {
        std::string batch;
        const int count = workload == CollectionHeavy ? 2 + static_cast<int>(rng() % 5) : 5 + static_cast<int>(rng() % 25);
        for (int i = 0; i < count; ++i) {
            const std::string key = workload == CompactionOnly    ? "s-" + std::to_string(rng() % 40)
                                    : workload == CollectionHeavy ? "b-" + std::to_string(rng() % 6)
                                                                  : "key-" + std::to_string(rng() % 40);
            const bool remove = rng() % 7 == 0;
            uint64_t sequence;
            if (remove) {
                sequence = Access::remove(db, TqByteArray(key.data(), key.size()));
            } else {
                const uint64_t next = Access::lastSequence(db) + 1;
                const std::string v = valueFor(key, next);
                sequence = Access::put(db, TqByteArray(key.data(), key.size()), TqByteArray(v.data(), v.size()));
            }
            batch += "P " + std::to_string(sequence) + " " + key + " " + (remove ? "1" : "0") + "\n";
            if (workload != CollectionHeavy && rng() % 5 == 0)
                Access::putSecondary(db, "idx", TqByteArray(key.data(), key.size()));
        }
        // The batch is announced before the flush and acknowledged after it: a kill in between
        // leaves it in flight, to be found either wholly in the database or not at all.
        writeAll(fd, batch);
        const uint64_t before = Access::flushCount(db);
        Access::flushAll(db);
        if (Access::flushCount(db) != before + 1)
            return 4;
        writeAll(fd, "F\n");
        // A collection only runs on a quiet database: it is let finish before the next writes.
        if (workload == CollectionHeavy && !Access::waitForJobs(db))
            return 5;
    }
    return 0;
}

constexpr const char* kChildVariable = "TQ_DB_CRASH_CHILD";

// In the child started by runKillTrials: runs the child's work and ends the process with its code.
// Returns (false) only in the parent.
bool crashChildRun() {
    const char* planText = std::getenv(kChildVariable);
    if (!planText)
        return false;
    std::istringstream in(planText);
    Plan plan;
    uint64_t seed = 0;
    int fd = -1;
    std::string root;
    in >> plan.kind >> plan.nth >> plan.sub >> seed >> fd;
    std::getline(in >> std::ws, root);
    gPlan = plan;
    ::_exit(childBody(root, seed, fd, workloadOf(plan.kind)));
}

struct Acked {
    uint64_t sequence = 0;
    bool deleted = false;
};

// Reopens the directory and checks it against the acknowledged records; empty when all is well.
// A batch in flight when the child died counts as acknowledged when the manifest's sequence shows
// its flush completed (the batch's sequences lie above everything installed before it).
std::string verify(const std::string& root, std::map<std::string, Acked>& model,
                   const std::map<std::string, Acked>& inflight) {
    TqEmbeddedDb db;
    TqEmbeddedDbOptions options;
    options.blobThresholdBytes = kThreshold;
    const TqDbStatus opened = Access::open(db, root, options);
    if (!opened.ok())
        return "reopen: " + opened.message.toStdString();
    // What the kill left behind is gone after the reopen: only listed tables, one manifest, an
    // empty staging directory, and no blob file whose id a new file could take.
    std::vector<std::string> listed;
    for (const TableMeta_& meta : Access::tables(db))
        listed.push_back(meta.fileName.toStdString());
    std::sort(listed.begin(), listed.end());
    if (Access::listFilesIn(root + "/tables", "L") != listed)
        return "tables directory holds files the manifest does not name";
    if (!Access::listFilesIn(root + "/staging", "").empty())
        return "staging directory not empty";
    if (std::filesystem::exists(root + "/CURRENT") && Access::listFilesIn(root, "MANIFEST-").size() != 1)
        return std::to_string(Access::listFilesIn(root, "MANIFEST-").size()) + " manifest files";
    for (const std::string& blob : Access::listFilesIn(root + "/blobs", "BLOB-"))
        if (std::stoull(blob.substr(5)) >= Access::nextTableId(db))
            return blob + " at or above the next table id";
    uint64_t inflightMax = 0;
    for (const auto& [key, a] : inflight)
        inflightMax = std::max(inflightMax, a.sequence);
    if (inflightMax != 0 && Access::maxSequence(db) >= inflightMax)
        for (const auto& [key, a] : inflight)
            model[key] = a;
    Access::View view;
    const TqDbStatus read = Access::readAll(db, view);
    if (!read.ok())
        return "read: " + read.message.toStdString();
    for (const auto& [key, record] : view) {
        const std::string k(key.constData(), key.size());
        if (std::string(record.value.constData(), record.value.size()) != valueFor(k, record.sequence))
            return "wrong content for " + k;
    }
    for (const auto& [key, acked] : model) {
        const auto it = view.find(TqByteArray(key.data(), key.size()));
        if (it == view.end()) {
            if (!acked.deleted)
                return "acknowledged " + key + "@" + std::to_string(acked.sequence) + " missing";
            continue;
        }
        if (acked.deleted || it->second.sequence != acked.sequence)
            return "acknowledged " + key + "@" + std::to_string(acked.sequence) + " reads sequence " +
                   std::to_string(it->second.sequence);
    }
    return std::string();
}

} // namespace

namespace {

// Kills children at points of the given kinds, in turn, for a while (TQ_DB_CRASH_SECONDS, 20 by
// default, or 300 trials), verifying the directory after each kill; prints the figures.
void runKillTrials(const std::vector<int>& kinds) {
    const auto started = std::chrono::steady_clock::now();
    const char* limitText = std::getenv("TQ_DB_CRASH_SECONDS");
    const auto limit = std::chrono::seconds(limitText ? std::atoi(limitText) : 20);
    const int maxTrials = 300;
    std::mt19937_64 rng(std::random_device{}());

    std::unique_ptr<tqtest::TempDir> dir;
    std::map<std::string, Acked> model;
    int trials = 0;
    int failures = 0;
    int perKind[KindCount] = {};
    int killedPerKind[KindCount] = {};
    int lastWorkload = -1;
    while (trials < maxTrials && std::chrono::steady_clock::now() - started < limit) {
        Plan plan;
        plan.kind = kinds[static_cast<std::size_t>(trials) % kinds.size()];
        // A fresh directory now and then keeps reopening cheap; a workload keeps its own.
        if (trials % 25 == 0 || workloadOf(plan.kind) != lastWorkload) {
            dir = std::make_unique<tqtest::TempDir>();
            model.clear();
            lastWorkload = workloadOf(plan.kind);
        }
        const std::string root = dir->file("db");
        // Occurrences a child offers: some 200 flush operations, a few dozen of its jobs, three
        // compactions.
        int choices = 4;
        if (plan.kind == RandomOperation)
            choices = 200;
        else if (plan.kind == RandomJobOperation)
            choices = 40;
        else if (plan.kind == CompactionMerge || plan.kind == CompactionBeforeUnlinks)
            choices = 3;
        plan.nth = 1 + static_cast<int>(rng() % choices);
        plan.sub = static_cast<int>(rng() % 3);
        const uint64_t seed = rng();

        // The child is this test program again, run for this test only, which then acts as the
        // child (see crashChildRun). A fresh process may start its job threads whatever threads this
        // one has (ThreadSanitizer refuses threads in a child forked from a threaded process).
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::vector<std::string> args = {"/proc/self/exe", std::string("--gtest_filter=") + test->test_suite_name() +
                                                                "." + test->name()};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "GTEST_", 6) != 0 && std::strncmp(*e, kChildVariable, std::strlen(kChildVariable)) != 0)
                env.emplace_back(*e);
        env.push_back(std::string(kChildVariable) + "=" + std::to_string(plan.kind) + " " + std::to_string(plan.nth) +
                      " " + std::to_string(plan.sub) + " " + std::to_string(seed) + " " + std::to_string(fds[1]) +
                      " " + root);
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            const int devNull = ::open("/dev/null", O_WRONLY);
            if (devNull >= 0)
                ::dup2(devNull, STDOUT_FILENO); // the child's test report is of no interest
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);

        // Follow the child: collect acknowledgements, kill it once it stops at its point (or, for
        // the asynchronous kinds, at a random moment), and reap it.
        const bool async = plan.kind == Async || plan.kind == AsyncWithJobs;
        const auto asyncKillAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 120);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string buffer;
        std::map<std::string, Acked> pending;
        int status = 0;
        bool reaped = false;
        bool killed = false;
        auto drain = [&](int timeoutMs) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return;
            char chunk[8192];
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n > 0)
                buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t eol;
            while ((eol = buffer.find('\n')) != std::string::npos) {
                const std::string line = buffer.substr(0, eol);
                buffer.erase(0, eol + 1);
                if (line == "F") {
                    for (const auto& [k, a] : pending)
                        model[k] = a;
                    pending.clear();
                    continue;
                }
                std::istringstream in(line);
                std::string tag, key;
                Acked a;
                int deleted = 0;
                in >> tag >> a.sequence >> key >> deleted;
                a.deleted = deleted != 0;
                pending[key] = a;
            }
        };
        while (!reaped) {
            drain(2);
            const pid_t r = ::waitpid(child, &status, WNOHANG | WUNTRACED);
            if (r == child && WIFSTOPPED(status)) {
                ::kill(child, SIGKILL);
                killed = true;
            } else if (r == child) {
                reaped = true;
            } else if (async && !killed && std::chrono::steady_clock::now() >= asyncKillAt) {
                ::kill(child, SIGKILL);
                killed = true;
            } else if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ADD_FAILURE() << "child did not finish";
            }
        }
        drain(0);
        for (int more = 0; more < 64 && buffer.find('\n') == std::string::npos; ++more) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                break;
            drain(0);
        }
        ::close(fds[0]);

        ++trials;
        ++perKind[plan.kind];
        if (killed)
            ++killedPerKind[plan.kind];
        std::string problem;
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            problem = "child failed with code " + std::to_string(WEXITSTATUS(status));
        if (problem.empty())
            problem = verify(root, model, pending);
        if (!problem.empty()) {
            ++failures;
            ADD_FAILURE() << kKindNames[plan.kind] << " (nth " << plan.nth << "): " << problem;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("crash trials: %d, failures: %d, %.1f s; per kind (trials/killed):", trials, failures, seconds);
    for (int k : kinds)
        std::printf(" %s %d/%d;", kKindNames[k], perKind[k], killedPerKind[k]);
    std::printf("\n");
    ::testing::Test::RecordProperty("trials", trials);
    ::testing::Test::RecordProperty("failures", failures);
    EXPECT_EQ(failures, 0);
}

} // namespace

TEST(TqEmbeddedDbCrash, KilledFlushesLeaveAConsistentDatabase) {
    if (crashChildRun())
        return;
    runKillTrials({AfterBlobAppend, AfterTableRename, BetweenManifestAndCurrent, InsideCurrent, RandomOperation, Async});
}

TEST(TqEmbeddedDbCrash, KilledJobsLeaveAConsistentDatabase) {
    if (crashChildRun())
        return;
    runKillTrials({CompactionMerge, CompactionBeforeUnlinks, CollectionRewrite, CollectionBeforeDeletions,
                   RandomJobOperation, AsyncWithJobs});
}

// One flush traced with strace: every file is fsynced before it is renamed into place, every
// rename is followed by an fsync of its directory, the blob file is written with O_DSYNC and its
// directory synced before the table and manifest are published, and "CURRENT" moves last.
TQ_CHILD_ENTRY(tqEmbeddedDbOneFlush) {
    TqEmbeddedDb db;
    TqEmbeddedDbOptions options;
    options.blobThresholdBytes = kThreshold;
    if (!Access::open(db, std::getenv("TQ_DB_ROOT"), options).ok())
        return 3;
    const std::string big(kThreshold + 10, 'b');
    Access::put(db, TqByteArray("k1", 2), TqByteArray(big.data(), big.size()));
    Access::put(db, TqByteArray("k2", 2), TqByteArray("small", 5));
    Access::flushAll(db);
    return Access::flushCount(db) == 1 ? 0 : 4;
}

TEST(TqEmbeddedDbCrash, FsyncOrderOfOneFlush) {
    tqtest::TempDir dir;
    const std::string trace = dir.file("trace.txt");
    const std::string root = dir.file("db");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto r = tqtest::runCommand({"strace", "-f", "-qq", "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2",
                                       "-o", trace, self},
                                      {{"TQ_DB_ROOT", root}, {tqtest::kChildEntryVariable, "tqEmbeddedDbOneFlush"}});
    if (!r.started || !std::filesystem::exists(trace) || (r.exited && r.exitCode != 0 && r.err.find("ptrace") != std::string::npos))
        GTEST_SKIP() << "strace cannot trace here: " << r.err;
    ASSERT_TRUE(r.succeeded()) << r.err;

    // Events in order: "sync <path>", "rename <from> <to>", "dsync-open <path>".
    std::map<int, std::string> fdPath;
    std::vector<std::string> events;
    std::ifstream in(trace);
    const std::regex openRe(R"re(openat\(AT_FDCWD, "([^"]+)", ([A-Z_|]+)[^)]*\)\s+= (\d+))re");
    const std::regex syncRe(R"re(f(?:data)?sync\((\d+)\)\s+= 0)re");
    const std::regex renameRe(R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)".*= 0)re");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, openRe)) {
            fdPath[std::stoi(m[3])] = m[1];
            if (m[2].str().find("O_DSYNC") != std::string::npos)
                events.push_back("dsync-open " + m[1].str());
        } else if (std::regex_search(line, m, syncRe)) {
            events.push_back("sync " + fdPath[std::stoi(m[1])]);
        } else if (std::regex_search(line, m, renameRe)) {
            events.push_back("rename " + m[1].str() + " " + m[2].str());
        }
    }
    auto indexOf = [&](const std::string& event, std::size_t from = 0) {
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i] == event)
                return static_cast<long>(i);
        return -1L;
    };
    std::string all;
    for (const std::string& e : events)
        all += e + "\n";
    SCOPED_TRACE(all);

    const long blobOpen = indexOf("dsync-open " + root + "/blobs/BLOB-2.dat");
    const long blobDirSync = indexOf("sync " + root + "/blobs");
    const long tableSync = indexOf("sync " + root + "/staging/L0-1.sst.tmp");
    const long tableRename = indexOf("rename " + root + "/staging/L0-1.sst.tmp " + root + "/tables/L0-1.sst");
    const long tablesDirSync = indexOf("sync " + root + "/tables", tableRename);
    const long manifestSync = indexOf("sync " + root + "/MANIFEST-0.dbm.tmp");
    const long manifestRename = indexOf("rename " + root + "/MANIFEST-0.dbm.tmp " + root + "/MANIFEST-0.dbm");
    const long rootSync1 = indexOf("sync " + root, manifestRename);
    const long currentSync = indexOf("sync " + root + "/CURRENT.tmp");
    const long currentRename = indexOf("rename " + root + "/CURRENT.tmp " + root + "/CURRENT");
    const long rootSync2 = indexOf("sync " + root, currentRename);
    const std::vector<long> order = {blobOpen,   blobDirSync, tableSync,   tableRename, tablesDirSync, manifestSync,
                                     manifestRename, rootSync1, currentSync, currentRename, rootSync2};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_GE(order[i], 0) << "step " << i << " missing";
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]) << "step " << i << " out of order";
        }
    }
}
