/*
 * Tests a child-process object whose start, stop, reads and writes all run on one loop thread, the
 * way its owner would drive it. The fixture starts that owner thread, creates the object there
 * with make(), and connects every signal to a Recorder. The Recorder stores, under one mutex, the
 * event names, the output taken so far and the ids of the threads the slots ran on. Tests start
 * shell scripts, poll the Recorder with waitFor until an event or output appears, and end a run
 * with stop() before destroy(). TearDown destroys the object before killing any pid a test left
 * running.
 */
#include "core/platform/tqprocess.h"

#include "core/loop/tqatomicthread.h"
#include "support/tqchildprocess.h"
#include "support/tqlogcapture.h"
#include "support/tqrunon.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using tqtest::processGone;

// Fields of /proc/<pid>/stat after the command name: state, parent, group, session.
std::vector<long> statFields(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself contain spaces or parentheses, so
    // parsing resumes after the last ')' plus one space. The state is read but not returned: for
    // "1234 (sh) S 1 1234 1234 ..." the result is {1, 1234, 1234}, so index 0 is the parent and
    // index 2 the session.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0, session = 0;
    rest >> state >> parent >> group >> session;
    return {parent, group, session};
}

// A file that does not exist yet gives an empty string, which the polling loops below treat as not
// ready.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Arguments for /bin/sh: "-c" followed by the whole script as a single argument.
TqList<TqString> shell(const std::string& script) {
    TqList<TqString> args;
    args.push_back(TqString("-c"));
    args.push_back(TqString(script));
    return args;
}

// What the process's signals delivered, in order, and on which threads.
struct Recorder {
    // Guards every field below, including out and err, which the consume slots append to directly
    // rather than through add().
    std::mutex mutex;
    std::vector<std::string> events;
    std::string out;
    std::string err;
    // Ids of every thread that ran add(); a test expects this set to hold the owner thread only.
    std::set<std::thread::id> threads;

    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        threads.insert(std::this_thread::get_id());
    }
    // Returns a copy, so the test can inspect the order while the owner thread keeps adding.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    bool has(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    // rfind(prefix, 0) == 0 means the event starts with the prefix, e.g. "terminated:" matches a
    // report with any exit code.
    bool hasPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }
    std::string outText() {
        std::lock_guard<std::mutex> lock(mutex);
        return out;
    }
    std::string errText() {
        std::lock_guard<std::mutex> lock(mutex);
        return err;
    }
};

// A process owned by a loop thread of its own; start, close and reads run there as the owner would.
class TqProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(owner_.start()); }
    // The object is deleted on its owner thread first; only then are the processes that tests
    // deliberately left running killed.
    void TearDown() override {
        destroy();
        for (int pid : strays_)
            ::kill(pid, SIGKILL);
    }

    // Runs fn on the owner thread and waits up to 30 seconds for it. An ASSERT inside fn leaves
    // only fn, not the calling test.
    void onOwner(const std::function<void()>& fn) { ASSERT_TRUE(tqtest::runOn(owner_, fn, 30s)); }

    // With `consume` the readiness slots take the output as it arrives, as the build agent does.
    void make(bool consume = true) {
        // The object is created on the owner thread so that its signals are delivered there. The
        // slots capture raw pointers to the object and to rec_, which outlives every object made
        // here.
        onOwner([&] {
            process_ = new TqProcess;
            TqProcess* p = process_;
            Recorder* r = &rec_;
            TqObject::connect(p, &TqProcess::readyReadStdOut, [p, r, consume] {
                r->add("stdout");
                if (consume) {
                    // read(0) takes everything buffered so far; the tests below read with the same
                    // call.
                    const std::string taken = p->read(0).toStdString();
                    // out is not updated through add(), so the slot takes the Recorder's mutex
                    // itself.
                    std::lock_guard<std::mutex> lock(r->mutex);
                    r->out += taken;
                }
            });
            TqObject::connect(p, &TqProcess::readyReadStdErr, [p, r, consume] {
                r->add("stderr");
                if (consume) {
                    const std::string taken = p->readStdErr(0).toStdString();
                    std::lock_guard<std::mutex> lock(r->mutex);
                    r->err += taken;
                }
            });
            TqObject::connect(p, &TqIODevice::readyRead, [r] { r->add("readyRead"); });
            // Connected by name, with the argument type given explicitly. The exit code becomes
            // part of the event, e.g. "terminated:3", or "terminated:-9" for a child killed by
            // signal 9.
            TqObject::connect<TqProcess, int>(p, TqString("processTerminated"),
                                              [r](int code) { r->add("terminated:" + std::to_string(code)); });
            TqObject::connect(p, &TqProcess::deviceOpened, [r] { r->add("opened"); });
            TqObject::connect(p, &TqProcess::deviceClosed, [r] { r->add("closed"); });
            TqObject::connect(p, &TqProcess::processFinished, [r] { r->add("finished"); });
        });
    }

    bool start(const std::string& program, const TqList<TqString>& args, ProcessFlags flags = ProcessFlags::None,
               const std::string& directory = std::string()) {
        bool started = false;
        // started is written on the owner thread and read here only after onOwner has waited for
        // the task to finish.
        onOwner([&] { started = process_->start(TqString(program), args, flags, TqString(directory)); });
        return started;
    }
    bool startShell(const std::string& script, ProcessFlags flags = ProcessFlags::None) {
        return start("/bin/sh", shell(script), flags);
    }
    bool isOpen() {
        bool open = false;
        onOwner([&] { open = process_->isOpen(); });
        return open;
    }
    // Milliseconds the stop took on the owner's thread.
    long long stop(TqProcess::StopMode mode = TqProcess::StopKill, bool skipKill = false) {
        const auto begin = std::chrono::steady_clock::now();
        onOwner([&] { process_->shutdown_(mode, skipKill); });
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    }
    // The pointer is cleared so that the call from TearDown does nothing once a test has already
    // destroyed the object.
    void destroy() {
        if (process_)
            onOwner([&] { delete process_; });
        process_ = nullptr;
    }
    // The first line of standard output, once it is complete (as an integer: a process id).
    int firstLineNumber() {
        int value = 0;
        EXPECT_TRUE(tqtest::waitFor([&] {
            const std::string out = rec_.outText();
            const auto end = out.find('\n');
            if (end == std::string::npos)
                return false;
            value = std::stoi(out.substr(0, end));
            return true;
        }));
        return value;
    }
    // Waits for the exact event, so terminatedWith(3) does not match "terminated:-3" or
    // "terminated:30".
    bool terminatedWith(int code) {
        return tqtest::waitFor([&] { return rec_.has("terminated:" + std::to_string(code)); });
    }

    tq::atomic::Thread owner_{TqString("tqprocess-owner")};
    Recorder rec_;
    TqProcess* process_ = nullptr;
    // TearDown sends SIGKILL to each of these.
    std::vector<int> strays_; // processes a test left running on purpose
};

TEST_F(TqProcessTest, OutputAndExitArriveOnTheOwnersThread) {
    make();
    ASSERT_TRUE(startShell("printf out1; printf err1 >&2; exit 3"));
    ASSERT_TRUE(terminatedWith(3));
    ASSERT_TRUE(tqtest::waitFor([&] { return rec_.outText() == "out1" && rec_.errText() == "err1"; }));
    // Exit alone does not close the object; only stop() does.
    EXPECT_TRUE(isOpen()) << "open until the owner stops it";
    stop();
    EXPECT_FALSE(isOpen());

    // The first event must be "opened", and "closed" followed by "finished" must end the list,
    // with nothing after them.
    const std::vector<std::string> events = rec_.snapshot();
    EXPECT_EQ(events.front(), "opened");
    const auto closed = std::find(events.begin(), events.end(), "closed");
    ASSERT_NE(closed, events.end());
    ASSERT_NE(closed + 1, events.end());
    EXPECT_EQ(*(closed + 1), "finished");
    EXPECT_EQ(closed + 2, events.end());
    // readyRead comes just before readyReadStdOut.
    const auto ready = std::find(events.begin(), events.end(), "readyRead");
    ASSERT_NE(ready, events.end());
    EXPECT_EQ(*(ready + 1), "stdout");
    EXPECT_EQ(rec_.threads, std::set<std::thread::id>{owner_.threadId()});
}

// Expected codes: an exit status as the shell gave it, a signal as the negative signal number (-9,
// -15, -SIGPIPE), and 127 for a program that cannot be run.
TEST_F(TqProcessTest, ExitCodes) {
    struct Case {
        const char* name;
        std::string program;
        TqList<TqString> args;
        ProcessFlags flags;
        int code;
    };
    const std::vector<Case> cases = {
        {"status", "/bin/sh", shell("exit 3"), ProcessFlags::None, 3},
        {"killed from outside", "/bin/sh", shell("kill -9 $$"), ProcessFlags::None, -9},
        {"terminated", "/bin/sh", shell("kill -TERM $$"), ProcessFlags::None, -15},
        {"missing program", "tq-no-such-program-here", {}, ProcessFlags::None, 127},
        {"flags 1 behave like none", "/bin/sh", shell("exit 0"), ProcessFlags(1), 0},
        // This process ignores the broken-pipe signal; its children must not inherit that.
        {"broken pipe signal", "/bin/sh", shell("kill -PIPE $$; exit 0"), ProcessFlags::None, -SIGPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Events are cleared per case so that has("opened") refers to this run. Output accumulates
        // across all cases and must still be empty at the end.
        rec_.events.clear();
        make();
        ASSERT_TRUE(start(c.program, c.args, c.flags));
        EXPECT_TRUE(terminatedWith(c.code));
        EXPECT_TRUE(rec_.has("opened"));
        stop();
        destroy();
    }
    EXPECT_EQ(rec_.outText(), "");
    EXPECT_EQ(rec_.errText(), "");
}

// A second start is refused while a run is open, even after its child has exited, and each refusal
// logs once. Writing "go\n" lets `read line` return so that the shell exits 0.
TEST_F(TqProcessTest, StartIsRefusedUntilTheRunIsStopped) {
    TqLogCapture log;
    make();
    ASSERT_TRUE(startShell("read line"));
    EXPECT_FALSE(startShell("exit 0"));
    EXPECT_EQ(log.count("Process already running!"), 1u);

    onOwner([&] { EXPECT_TRUE(process_->write(TqString("go\n"))); });
    ASSERT_TRUE(terminatedWith(0));
    EXPECT_FALSE(startShell("exit 0")) << "exited but not stopped";
    EXPECT_EQ(log.count("Process already running!"), 2u);

    stop();
    ASSERT_TRUE(startShell("exit 4"));
    EXPECT_TRUE(terminatedWith(4));
}

// close() with no run open only logs: not even "closed" or "finished" is emitted.
TEST_F(TqProcessTest, StopWhenIdleOnlyLogs) {
    TqLogCapture log;
    make();
    onOwner([&] { process_->close(); });
    EXPECT_EQ(log.count("Process not running!"), 1u);
    EXPECT_TRUE(rec_.snapshot().empty());
}

// exec makes the echoed pid the sleeping process itself. drain lets every queued owner task run
// before the test checks that no exit report came.
TEST_F(TqProcessTest, CloseKillsARunningChildWithoutAnExitReport) {
    make();
    ASSERT_TRUE(startShell("echo $$; exec sleep 60"));
    const int pid = firstLineNumber();
    stop();
    EXPECT_TRUE(processGone(pid));
    ASSERT_TRUE(tqtest::drain(owner_));
    EXPECT_FALSE(rec_.hasPrefix("terminated:"));
    const std::vector<std::string> events = rec_.snapshot();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "closed");
    EXPECT_EQ(events.back(), "finished");
}

// The background child inherits the output pipe, so bytes it writes after the shell's exit report
// still reach the open object.
TEST_F(TqProcessTest, OutputAfterTheExitIsStillCaptured) {
    tqtest::TempDir dir;
    const std::string go = dir.file("go");
    make();
    // The shell ends at once; its background child writes only once the test lets it.
    ASSERT_TRUE(startShell("(while [ ! -e '" + go + "' ]; do sleep 0.01; done; printf late) & exit 0"));
    ASSERT_TRUE(terminatedWith(0));
    std::ofstream(go).put('x');
    EXPECT_TRUE(tqtest::waitFor([&] { return rec_.outText() == "late"; })) << rec_.outText();
    EXPECT_TRUE(isOpen());
}

TEST(TqProcess, NamesItsClass) {
    TqProcess process;
    EXPECT_EQ(process.className().toStdString(), "TqProcess");
    const TqList<TqString> names = process.classHierarchy();
    std::vector<std::string> texts;
    for (const TqString& name : names)
        texts.push_back(name.toStdString());
    EXPECT_EQ(texts, (std::vector<std::string>{"TqProcess", "TqIODevice", "TqObject"}));
    EXPECT_FALSE(process.isOpen());
    // open(0) is refused, so the object is opened only by start().
    EXPECT_FALSE(process.open(0));
}

// With make(false) nothing is consumed by the slots. read(3) takes the first three bytes, read(-1)
// takes the rest, read(0) on an empty buffer gives "", and readStdErr(100) returns fewer bytes
// when fewer are buffered.
TEST_F(TqProcessTest, ReadTakesFromTheFront) {
    make(false);
    ASSERT_TRUE(startShell("printf abcdef; printf xyz >&2"));
    ASSERT_TRUE(terminatedWith(0));
    ASSERT_TRUE(tqtest::waitFor([&] { return rec_.has("stdout") && rec_.has("stderr"); }));
    onOwner([&] {
        EXPECT_EQ(process_->read(3).toStdString(), "abc");
        EXPECT_EQ(process_->read(-1).toStdString(), "def");
        EXPECT_EQ(process_->read(0).toStdString(), "");
        EXPECT_EQ(process_->readStdErr(100).toStdString(), "xyz");
    });
}

TEST_F(TqProcessTest, UntakenOutputIsDiscardedByClose) {
    make(false);
    ASSERT_TRUE(startShell("printf abc"));
    ASSERT_TRUE(terminatedWith(0));
    ASSERT_TRUE(tqtest::waitFor([&] { return rec_.has("stdout"); }));
    stop();
    // stop() dropped the three bytes that were never read.
    onOwner([&] { EXPECT_EQ(process_->read(0).toStdString(), ""); });
}

TEST_F(TqProcessTest, StandardInput) {
    make();
    ASSERT_TRUE(start("cat", {}));
    const char bytes[] = {'a', '\0', 'b', '\n'};
    onOwner([&] {
        EXPECT_TRUE(process_->write(TqString("hello\n")));
        // The byte array carries its length, so the embedded NUL reaches cat and comes back
        // intact.
        EXPECT_TRUE(process_->write(TqByteArray(bytes, sizeof bytes)));
        EXPECT_TRUE(process_->write(TqString()));
    });
    EXPECT_TRUE(tqtest::waitFor([&] { return rec_.outText() == std::string("hello\n") + std::string(bytes, 4); }));
    stop();
    onOwner([&] {
        // After stop a non-empty write fails, while an empty write still reports success.
        EXPECT_FALSE(process_->write(TqString("late")));
        EXPECT_TRUE(process_->write(TqString()));
    });
}

TEST_F(TqProcessTest, WritingToAnEndedChildFailsWithoutEndingTheProcess) {
    TqLogCapture log;
    make();
    ASSERT_TRUE(start("true", {}));
    ASSERT_TRUE(terminatedWith(0));
    // The child's input is gone: without the broken-pipe signal ignored, this would end the test.
    onOwner([&] { EXPECT_FALSE(process_->write(TqString(std::string(100000, 'x')))); });
    // The failed write is expected to be silent: no "write(stdin) failed" log line.
    EXPECT_EQ(log.count("write(stdin) failed"), 0u);
}

TEST_F(TqProcessTest, WorkingDirectory) {
    tqtest::TempDir dir;
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    struct Case {
        std::string directory;
        std::string expected;
    };
    // An empty directory means the child inherits the test's own working directory. pwd -P prints
    // the physical path, so both sides go through realpath before being compared.
    for (const Case& c : {Case{dir.path().string(), dir.path().string()}, Case{"", here}}) {
        SCOPED_TRACE(c.directory);
        rec_.out.clear();
        make();
        ASSERT_TRUE(start("/bin/sh", shell("pwd -P"), ProcessFlags::None, c.directory));
        ASSERT_TRUE(terminatedWith(0));
        char resolved[4096];
        ASSERT_NE(::realpath(c.expected.c_str(), resolved), nullptr);
        EXPECT_TRUE(tqtest::waitFor([&] { return rec_.outText() == std::string(resolved) + "\n"; })) << rec_.outText();
        stop();
        destroy();
    }
}

TEST_F(TqProcessTest, MissingWorkingDirectoryFailsTheStart) {
    tqtest::TempDir dir;
    const std::string marker = dir.file("ran");
    TqLogCapture log;
    for (ProcessFlags flags : {ProcessFlags::None, ProcessFlags::Detached}) {
        make();
        // Both the attached and the detached start must fail, each logging "Failed to start
        // process!" once, without running the script anywhere.
        EXPECT_FALSE(start("/bin/sh", shell("touch '" + marker + "'"), flags, dir.file("missing")));
        EXPECT_FALSE(isOpen());
        destroy();
    }
    EXPECT_EQ(log.count("Failed to start process!"), 2u);
    EXPECT_FALSE(rec_.has("opened"));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the command ran in the wrong directory";
    // The child that never got to its program was collected.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// The script probes each descriptor number through /proc/$$/fd; only 0, 1 and 2 may exist in the
// child.
TEST_F(TqProcessTest, ChildInheritsOnlyTheStandardStreams) {
    // Descriptors the process opened without close-on-exec, as a library might.
    const int event = ::eventfd(0, 0);
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::vector<int> held = {event, socket, ends[0], ends[1]};
    std::string script = "for fd in 0 1 2";
    for (int fd : held)
        script += " " + std::to_string(fd);
    script += "; do if [ -e /proc/$$/fd/$fd ]; then echo open $fd; fi; done";

    make();
    ASSERT_TRUE(startShell(script));
    ASSERT_TRUE(terminatedWith(0));
    EXPECT_TRUE(tqtest::waitFor([&] { return rec_.outText() == "open 0\nopen 1\nopen 2\n"; })) << rec_.outText();
    for (int fd : held)
        ::close(fd);
}

// The background sleep keeps the output pipe open after the shell exits. The stop must finish
// within 5 seconds instead of waiting for the end of that output.
TEST_F(TqProcessTest, StopIsBoundedWhenAGrandchildHoldsTheOutput) {
    make();
    // The shell ends at once; its background child keeps the output pipe open.
    ASSERT_TRUE(startShell("sleep 60 & echo $!"));
    const int grandchild = firstLineNumber();
    strays_.push_back(grandchild);
    ASSERT_TRUE(terminatedWith(0));
    EXPECT_LT(stop(), 5000) << "the stop waited for the grandchild";
    EXPECT_FALSE(isOpen());
}

TEST_F(TqProcessTest, StopReachesTheChildsOwnChildren) {
    make();
    // wait keeps the shell alive, so the stop hits a running child; the grandchild's death shows
    // the stop reached further than that child.
    ASSERT_TRUE(startShell("sleep 60 & echo $!; wait"));
    const int grandchild = firstLineNumber();
    strays_.push_back(grandchild);
    stop();
    EXPECT_TRUE(tqtest::waitFor([&] { return processGone(grandchild); }));
}

// The ignored TERM disposition survives exec, so StopTerminate must wait out kStopGraceMs and then
// kill. The bounds are the grace minus 100 ms and the grace plus 10 seconds.
TEST_F(TqProcessTest, ChildIgnoringTerminateIsKilledAfterTheGrace) {
    make();
    ASSERT_TRUE(startShell("trap '' TERM; echo $$; exec sleep 60"));
    const int pid = firstLineNumber();
    const long long took = stop(TqProcess::StopTerminate);
    EXPECT_GE(took, TqProcess::kStopGraceMs - 100);
    EXPECT_LT(took, TqProcess::kStopGraceMs + 10000);
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(rec_.hasPrefix("terminated:"));
}

// An ordinary child dies from TERM well before the grace period ends.
TEST_F(TqProcessTest, TerminateModeEndsAnOrdinaryChildQuickly) {
    make();
    ASSERT_TRUE(startShell("echo $$; exec sleep 60"));
    const int pid = firstLineNumber();
    EXPECT_LT(stop(TqProcess::StopTerminate), TqProcess::kStopGraceMs);
    EXPECT_TRUE(processGone(pid));
}

// skipKill returns at once and sends no signal. After the test kills the child itself, it is still
// reaped, but no exit report is delivered.
TEST_F(TqProcessTest, StopWithoutSignalDoesNotWaitForTheChild) {
    make();
    ASSERT_TRUE(startShell("echo $$; exec sleep 60"));
    const int pid = firstLineNumber();
    strays_.push_back(pid);
    EXPECT_LT(stop(TqProcess::StopKill, true), 5000);
    EXPECT_FALSE(processGone(pid)) << "skipKill sends nothing";
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(tqtest::waitFor([&] { return processGone(pid); })) << "the waiter left behind collects it";
    ASSERT_TRUE(tqtest::drain(owner_));
    EXPECT_FALSE(rec_.hasPrefix("terminated:"));
}

// The detached child writes its pid to a file because its output is not captured. exec keeps that
// pid for sleep.
TEST_F(TqProcessTest, DetachedRunIsLeftAlone) {
    tqtest::TempDir dir;
    const std::string pidFile = dir.file("pid");
    make();
    ASSERT_TRUE(startShell("echo $$ > '" + pidFile + "'; exec sleep 60", ProcessFlags::Detached));
    ASSERT_TRUE(tqtest::waitFor([&] { return readFile(pidFile).find('\n') != std::string::npos; }));
    const int pid = std::stoi(readFile(pidFile));
    strays_.push_back(pid);
    EXPECT_TRUE(isOpen());
    onOwner([&] { EXPECT_FALSE(process_->write(TqString("x"))); });

    const std::vector<long> fields = statFields(pid);
    // Index 0 is the parent and index 2 the session id; a session id equal to the child's pid
    // means it leads its own session.
    EXPECT_NE(fields[0], long(::getpid())) << "not this process's child: nobody here has to collect it";
    EXPECT_EQ(fields[2], long(pid)) << "leads its own session";

    stop();
    EXPECT_FALSE(isOpen());
    EXPECT_FALSE(processGone(pid));
    const std::vector<std::string> events = rec_.snapshot();
    // The detached run yields no output or exit events, only the open and close pair.
    EXPECT_EQ(events, (std::vector<std::string>{"opened", "closed", "finished"}));
}

// waitFor blocks the owner loop, so the first run's reports cannot be delivered until this task
// ends. By then the object has been closed and restarted, and those stale reports must produce
// neither "terminated:5" nor the text "first".
TEST_F(TqProcessTest, ReportsOfAnEarlierRunAreDropped) {
    tqtest::TempDir dir;
    const std::string pidFile = dir.file("pid");
    make();
    // On the owner's thread in one go: the first run ends and is collected, so its reports are
    // queued behind this task; it is then stopped and a second run started.
    onOwner([&] {
        ASSERT_TRUE(process_->start(TqString("/bin/sh"), shell("printf first; echo $$ > '" + pidFile + "'; exit 5"),
                                    ProcessFlags::None, TqString()));
        ASSERT_TRUE(tqtest::waitFor([&] {
            const std::string text = readFile(pidFile);
            return text.find('\n') != std::string::npos && processGone(std::stoi(text));
        }));
        process_->close();
        ASSERT_TRUE(
            process_->start(TqString("/bin/sh"), shell("printf second; exit 6"), ProcessFlags::None, TqString()));
    });
    ASSERT_TRUE(terminatedWith(6));
    EXPECT_TRUE(tqtest::waitFor([&] { return rec_.outText() == "second"; })) << rec_.outText();
    EXPECT_FALSE(rec_.has("terminated:5"));
}

// The first run has exited and its reports are queued on the owner loop when the object is
// deleted. After drain, none of its slots may have run.
TEST_F(TqProcessTest, ObjectDestroyedWhileReportsAreQueued) {
    tqtest::TempDir dir;
    const std::string pidFile = dir.file("pid");
    make();
    onOwner([&] {
        ASSERT_TRUE(process_->start(TqString("/bin/sh"), shell("printf x; echo $$ > '" + pidFile + "'; exit 2"),
                                    ProcessFlags::None, TqString()));
        ASSERT_TRUE(tqtest::waitFor([&] {
            const std::string text = readFile(pidFile);
            return text.find('\n') != std::string::npos && processGone(std::stoi(text));
        }));
        delete process_;
        process_ = nullptr;
    });
    ASSERT_TRUE(tqtest::drain(owner_));
    EXPECT_FALSE(rec_.hasPrefix("terminated:"));
    EXPECT_FALSE(rec_.has("stdout"));
}

TEST_F(TqProcessTest, OwnerThreadEndsWhileTheChildRuns) {
    make();
    ASSERT_TRUE(startShell("echo $$; exec sleep 60"));
    const int pid = firstLineNumber();
    // The loop goes away with the run still open; the child dies with the thread that started it.
    owner_.quit();
    owner_.join();
    EXPECT_TRUE(tqtest::waitFor([&] { return processGone(pid); }));
    // Its exit report finds no owner loop; deleting the object elsewhere stays safe.
    delete process_;
    process_ = nullptr;
}

} // namespace

// The exit report may come before the readers took the last bytes; the owner's wait for the end of
// the output leaves all of it in the buffers, and is bounded when a descendant keeps a pipe open.
TEST_F(TqProcessTest, WaitForOutputEndLeavesTheWholeOutputInTheBuffers) {
    make(false);
    bool ended = false;
    std::string out;
    std::string err;
    onOwner([&] {
        // The slot captures the test's locals by reference; they are read only after drain, once
        // the slot has run on the owner thread.
        TqObject::connect<TqProcess, int>(process_, TqString("processTerminated"), [&, p = process_](int) {
            ended = p->waitForOutputEnd(10000);
            out = p->read(0).toStdString();
            err = p->readStdErr(0).toStdString();
        });
    });
    // 200 KiB on each stream, written just before the exit.
    ASSERT_TRUE(startShell("head -c 204800 /dev/zero | tr '\\0' o; head -c 204800 /dev/zero | tr '\\0' e >&2"));
    ASSERT_TRUE(terminatedWith(0));
    ASSERT_TRUE(tqtest::drain(owner_));
    EXPECT_TRUE(ended);
    EXPECT_EQ(out, std::string(204800, 'o'));
    EXPECT_EQ(err, std::string(204800, 'e'));
    stop();
    destroy();

    make(false);
    // The background sleep holds both pipes, so waitForOutputEnd(100) must return false and the
    // following stop must stay under 20 seconds.
    ASSERT_TRUE(startShell("sleep 30 & exit 0"));
    ASSERT_TRUE(terminatedWith(0));
    const auto begin = std::chrono::steady_clock::now();
    bool held = true;
    onOwner([&] { held = process_->waitForOutputEnd(100); });
    EXPECT_FALSE(held) << "the background sleep holds the pipes";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    EXPECT_LT(stop(), 20000);
    // With no run open there is no output left to wait for, so even a zero timeout succeeds.
    onOwner([&] { EXPECT_TRUE(process_->waitForOutputEnd(0)) << "no run open"; });
}
