// Crash safety of whole-file replacement: a child process saves over and over and is killed with
// SIGKILL at an arbitrary moment; the file it leaves must always be complete, holding either the last
// save it finished or the one it was in the middle of.

#include "core/fs/tqfilereplace.h"
#include "core/fs/tqsettings.h"
#include "core/fs/tqvolt.h"

#include "support/tqhomedir.h"
#include "support/tqsanitizer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each trial forks, saves with fsync and kills: about a tenth of a second, most of it waiting for the
// disk. A sanitizer build checks the save's memory and ordering in every trial; it needs fewer.
constexpr int kMaxTrials = tqtest::sanitizerRounds(300, 60);
constexpr auto kTimeBudget = std::chrono::seconds(40);

struct KillRun {
    int trials = 0;
    int failures = 0;
    std::string firstFailure;
};

// Reads one byte from fd, waiting at most `timeout`; nullopt at end of file or on time-out.
std::optional<char> readByte(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? std::optional<char>(c) : std::nullopt;
}

// Each trial forks a child that runs save(n) for n = next, next + 1, ... and writes one byte after
// each save that returned true ('F' and exit when one failed). After a random number of finished saves
// and a random short spin, which spreads the kill over the steps of the save in progress, the child
// is killed. `check(n)` then tells whether the file holds exactly the content of save n; it must hold
// that of the last finished save or of the one after it.
KillRun runKillTrials(const std::function<bool(long)>& save, const std::function<bool(long)>& check) {
    KillRun run;
    std::mt19937 random(12345);
    long last = 0; // the content on disk before the first trial
    if (!save(last)) {
        run.failures = 1;
        run.firstFailure = "initial save failed";
        return run;
    }
    const auto deadline = Clock::now() + kTimeBudget;
    while (run.trials < kMaxTrials && Clock::now() < deadline) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFds[0]);
            for (long n = last + 1;; ++n) {
                const char report = save(n) ? 'S' : 'F';
                if (::write(pipeFds[1], &report, 1) != 1 || report == 'F')
                    ::_exit(1);
            }
        }
        ::close(pipeFds[1]);
        if (pid < 0) {
            ::close(pipeFds[0]);
            break;
        }
        ++run.trials;
        std::string problem;
        long finished = 0;
        const int waitFor = 1 + static_cast<int>(random() % 3);
        while (finished < waitFor) {
            const std::optional<char> c = readByte(pipeFds[0], std::chrono::seconds(20));
            if (!c || *c != 'S') {
                problem = c ? "a save in the child failed" : "the child stopped reporting";
                break;
            }
            ++finished;
        }
        const auto spinUntil = Clock::now() + std::chrono::microseconds(random() % 400);
        while (Clock::now() < spinUntil) {
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Saves finished between the last byte read and the kill.
        while (const std::optional<char> c = readByte(pipeFds[0], std::chrono::milliseconds(0))) {
            if (*c == 'S')
                ++finished;
        }
        ::close(pipeFds[0]);

        const long done = last + finished;
        if (problem.empty()) {
            if (check(done))
                last = done;
            else if (check(done + 1))
                last = done + 1;
            else
                problem =
                    "the file holds neither save " + std::to_string(done) + " nor save " + std::to_string(done + 1);
        }
        if (!problem.empty()) {
            ++run.failures;
            if (run.firstFailure.empty())
                run.firstFailure = "trial " + std::to_string(run.trials) + ": " + problem;
            // Go on from whatever is there now, so one failure does not fail every later trial.
            if (!save(++last))
                break;
        }
    }
    return run;
}

void report(const char* what, const KillRun& run) {
    std::cout << what << ": " << run.trials << " trials, " << run.failures << " failures" << std::endl;
    ::testing::Test::RecordProperty(std::string(what) + "_trials", run.trials);
    ::testing::Test::RecordProperty(std::string(what) + "_failures", run.failures);
}

// Large enough that a save takes several writes, different for every n.
std::string payloadFor(long n) {
    std::string text = std::to_string(n) + ":";
    text.append(48 * 1024, static_cast<char>('a' + n % 26));
    return text;
}

TEST(TqFileReplaceKill, SettingsFileSurvivesKillDuringSaves) {
    tqtest::ScopedHome home;
    const std::string path = home.file("ORVEX/OrvexVpnAgent/settings.json");
    const auto save = [](long n) {
        TqSettings settings("ORVEX", "OrvexVpnAgent");
        settings.setValue("group/n", static_cast<long long>(n));
        settings.setValue("group/payload", TqString(payloadFor(n)));
        return settings.saveToDisk();
    };
    const auto check = [&path](long n) {
        const std::string expected =
            "{\"group\": {\"n\": " + std::to_string(n) + ",\"payload\": \"" + payloadFor(n) + "\"}}";
        return tqtest::readFileBytes(path) == expected;
    };
    const KillRun run = runKillTrials(save, check);
    report("settings", run);
    EXPECT_GE(run.trials, 20);
    EXPECT_EQ(run.failures, 0) << run.firstFailure;
    // What the killed saves left behind never stands in for the file: it still loads.
    TqSettings settings("ORVEX", "OrvexVpnAgent");
    EXPECT_TRUE(settings.contains("group/n"));
}

TEST(TqFileReplaceKill, SecretSurvivesKillDuringWrites) {
    tqtest::ScopedHome home;
    const TqVolt volt("ORVEX", "OrvexVpnAgent", "meshV2Identity");
    const auto secretFor = [](long n) {
        std::string secret = payloadFor(n);
        secret[5] = '\0'; // secrets are bytes, zero bytes included
        return TqString(secret);
    };
    const auto save = [&](long n) { return volt.writeSecret("identityPrivateKey", secretFor(n)); };
    const auto check = [&](long n) {
        TqString read;
        return volt.readSecret("identityPrivateKey", read) && read == secretFor(n);
    };
    const KillRun run = runKillTrials(save, check);
    report("secret", run);
    EXPECT_GE(run.trials, 20);
    EXPECT_EQ(run.failures, 0) << run.firstFailure;
    // Removing the secret also takes the copies that killed writes left before their rename.
    EXPECT_TRUE(volt.removeSecret("identityPrivateKey"));
    EXPECT_TRUE(fs::is_empty(volt.rootPath().toStdString()));
}

// The new file replaces a symbolic link in the target's place; the link's target is not written.
TEST(TqFileReplace, ReplacesLinkNotItsTarget) {
    tqtest::TempDir dir;
    ASSERT_TRUE(tqtest::writeFileBytes(dir.file("target"), "target"));
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("name").c_str()), 0);
    const int dirFd = tq::fs::detail::openDirectory(TqString(dir.path().string()), true);
    ASSERT_GE(dirFd, 0);
    tq::fs::detail::ReplaceOptions options;
    options.exactMode = 0640;
    EXPECT_TRUE(tq::fs::detail::replaceFileAt(dirFd, "name", "new", 3, options));
    ::close(dirFd);
    EXPECT_EQ(tqtest::readFileBytes(dir.file("target")), "target");
    EXPECT_EQ(tqtest::readFileBytes(dir.file("name")), "new");
    struct stat info {};
    ASSERT_EQ(::lstat(dir.file("name").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(TqFileReplace, FailureNamesTheStepAndLeavesNoTemporaryFile) {
    tqtest::TempDir dir;
    fs::create_directory(dir.path() / "name");
    const int dirFd = tq::fs::detail::openDirectory(TqString(dir.path().string()), true);
    ASSERT_GE(dirFd, 0);
    tq::fs::detail::ReplaceFailure failure;
    EXPECT_FALSE(tq::fs::detail::replaceFileAt(dirFd, "name", "x", 1, {}, &failure));
    EXPECT_EQ(failure.step, tq::fs::detail::ReplaceFailure::Rename);
    EXPECT_EQ(failure.error, EISDIR);
    EXPECT_FALSE(tq::fs::detail::replaceFileAt(dirFd, "missing/name", "x", 1, {}, &failure));
    EXPECT_EQ(failure.step, tq::fs::detail::ReplaceFailure::Create);
    ::close(dirFd);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

} // namespace
