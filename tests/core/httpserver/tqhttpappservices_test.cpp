// The web application's optional services: their default configurations, and their teardown on real
// databases opened by the test and a real TLS bundle made from certificates made at test time.
// Destroying the application closes each store's database exactly once (its manifest written, its
// directory lock released), stop() may run again or from several threads at once, and a TLS bundle
// the mail service shares loses only the service's reference.

#include "core/httpserver/tqhttpapp.h"
#include "core/httpserver/tqhttpappservices.h"

#include "core/net/tqtcpserver.h"
#include "support/tqembeddeddbtestdb.h"
#include "support/tqnetloop.h"
#include "support/tqtempdir.h"
#include "support/tqtlsmaterial.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using DbAccess = TqEmbeddedDbTestAccess;

// Stands in for the code that would create, open and start the services (none exists in the product).
class TqHttpAppServicesTestAccess {
public:
    // Opens the store's database at `root` with the service's own store options. It sets isOpen_
    // from the result, so stop() and close() treat the store as open.
    static TqDbStatus openMailStore(TqMailService& service, const std::string& root) {
        TqMailStore& store = service.store_;
        const TqDbStatus status = DbAccess::open(store.db_, root, store.config_.storeOptions);
        store.isOpen_ = status.ok();
        return status;
    }
    // Does the same for the auth service, recording the result in storeOpen_.
    static TqDbStatus openAuthStore(TqHttpAuthService& service, const std::string& root) {
        const TqDbStatus status = DbAccess::open(service.storeDb_, root, service.storeConfig_.storeOptions);
        service.storeOpen_ = status.ok();
        return status;
    }
    static TqEmbeddedDb& mailDb(TqMailService& service) { return service.store_.db_; }
    static TqEmbeddedDb& authDb(TqHttpAuthService& service) { return service.storeDb_; }
    static TqMailStore& mailStore(TqMailService& service) { return service.store_; }
    static bool mailStoreOpen(TqMailService& service) { return service.store_.isOpen_; }

    // The service now holds this bundle. The tests add their own reference first, so the service's
    // release on stop is visible as the count falling back to 1.
    static void setBundle(TqMailService& service, TqBackendSsl::ServerContextBundle* bundle) {
        service.tlsBundle_ = bundle;
    }
    static TqBackendSsl::ServerContextBundle* bundle(TqMailService& service) { return service.tlsBundle_; }

    // A worker that waits until it is asked to stop, as the running service's worker would.
    static void startWorker(TqMailService& service, std::atomic<int>& exits) {
        // With running_ set, stop() treats the service as started and must end and join the
        // worker.
        service.running_ = true;
        service.worker_ = std::thread([&service, &exits] {
            std::unique_lock<std::mutex> lock(service.workerMutex_);
            // The worker waits under workerMutex_ until stopRequested_ is true, so stop() has to
            // set that flag and notify workerCv_ before joining, or the join would block.
            service.workerCv_.wait(lock, [&service] { return service.stopRequested_; });
            // Counts exits so the tests can check the worker ended exactly once.
            exits.fetch_add(1);
        });
    }
    // Puts a listener the test owns into a slot of listeners_; the test deletes the listener
    // itself.
    static void setListener(TqMailService& service, int slot, TqTcpServer* listener) {
        service.listeners_[std::size_t(slot)] = listener;
    }
    static bool running(TqMailService& service) { return service.running_; }
    static bool workerJoinable(TqMailService& service) { return service.worker_.joinable(); }

    // operator[] creates an empty throttle entry under `key`, giving the auth service state to
    // drop on teardown.
    static void addThrottle(TqHttpAuthService& service, const TqString& key) { service.throttles_[key]; }

    static void install(TqHttpApp& app, std::unique_ptr<TqMailService> mail, std::unique_ptr<TqHttpAuthService> auth) {
        if (auth) {
            // Links auth to the mail service before `mail` is moved, while mail.get() still yields
            // the service.
            auth->linkedMailService_ = mail.get();
            app.authService_ = std::move(auth);
            app.authServiceOn_ = true;
        }
        if (mail) {
            app.mailService_ = std::move(mail);
            app.mailServiceOn_ = true;
        }
    }
    static const TqMailConfig& mailConfig(const TqHttpApp& app) { return app.mailConfig_; }
    static const TqDomainTlsConfig& domainTlsConfig(const TqHttpApp& app) { return app.domainTlsConfig_; }
    static const TqHttpAuthConfig& authConfig(const TqHttpApp& app) { return app.authConfig_; }
    // True if any service object exists or either on-flag is set.
    static bool hasServices(const TqHttpApp& app) {
        return app.mailService_ || app.authService_ || app.mailServiceOn_ || app.authServiceOn_;
    }
};

namespace {

using Services = TqHttpAppServicesTestAccess;

TqByteArray bytes(const std::string& s) {
    return TqByteArray(s.data(), s.size());
}

// How often "CURRENT" was renamed into place in each database directory: once per manifest written,
// so once per close of a database holding unflushed writes.
std::mutex gCurrentMutex;
std::map<std::string, int> gCurrentRenames;

// Counts only Rename operations on a path ending in "/CURRENT", stripped to its directory. For
// example, "/tmp/d/CURRENT" counts toward "/tmp/d". A null path is treated as empty and ignored.
void countCurrent(tqDbPlatform::FaultPoint point, const char* path) {
    const std::string p = path ? path : "";
    if (point != tqDbPlatform::FaultPoint::Rename || p.size() < 8 || p.compare(p.size() - 8, 8, "/CURRENT") != 0)
        return;
    std::lock_guard<std::mutex> lock(gCurrentMutex);
    ++gCurrentRenames[p.substr(0, p.size() - 8)];
}

class TqHttpAppServicesTest : public ::testing::Test {
protected:
    // Clears the counts and installs the observer. TearDown removes it so later tests are not
    // counted.
    void SetUp() override {
        std::lock_guard<std::mutex> lock(gCurrentMutex);
        gCurrentRenames.clear();
        tqDbPlatform::setOperationObserver(&countCurrent);
    }
    void TearDown() override { tqDbPlatform::setOperationObserver(nullptr); }

    static int currentRenames(const std::string& root) {
        std::lock_guard<std::mutex> lock(gCurrentMutex);
        auto it = gCurrentRenames.find(root);
        return it == gCurrentRenames.end() ? 0 : it->second;
    }

    // What a reopened database at `root` holds under `key`; empty when nothing.
    static std::string reopenAndRead(const std::string& root, const std::string& key) {
        // Opening fails while the lock is still held, so the markers tell a failed reopen apart
        // from a missing key.
        TqEmbeddedDb db;
        if (!DbAccess::open(db, root).ok())
            return "<cannot reopen>";
        DbAccess::View view;
        if (!DbAccess::readAll(db, view).ok())
            return "<cannot read>";
        auto it = view.find(bytes(key));
        return it == view.end() ? std::string() : it->second.value.toStdString();
    }

    // A TLS server bundle made from a fresh certificate; holds one reference.
    TqBackendSsl::ServerContextBundle* makeBundle() {
        // Without TLS material or a fresh leaf certificate it returns null, and callers assert on
        // that.
        if (!tls_.ok() || !tls_.makeLeaf("server", "localhost"))
            return nullptr;
        TqString error;
        TqBackendSsl::ServerCertificateConfig config;
        config.hostName = "localhost";
        config.certificateFile = TqString(tls_.path("server.pem"));
        config.privateKeyFile = TqString(tls_.path("server.key"));
        config.isDefault = true;
        auto* bundle = TqBackendSsl::createServerContextSet({config}, error);
        EXPECT_NE(bundle, nullptr) << error.toStdString();
        return bundle;
    }

    // The bundle's contexts still serve: a connection can be made on the default one.
    static bool contextUsable(TqBackendSsl::ServerContextBundle* bundle) {
        // Creates and frees one connection through the bundle's own function table on its default
        // context.
        SSL* connection = bundle->table->SSL_new(bundle->defaultContext);
        if (!connection)
            return false;
        bundle->table->SSL_free(connection);
        return true;
    }

    tqtest::TlsMaterial tls_;
};

TEST_F(TqHttpAppServicesTest, AppCarriesTheDefaultConfigurationsAndNoService) {
    TqHttpApp app;
    EXPECT_FALSE(Services::hasServices(app));

    const TqMailConfig& mail = Services::mailConfig(app);
    const TqHttpAuthConfig& auth = Services::authConfig(app);
    // The mail and auth stores start from the same default database options.
    for (const TqEmbeddedDbOptions* options : {&mail.storeOptions, &auth.storeOptions}) {
        EXPECT_TRUE(options->path.isEmpty());
        EXPECT_FALSE(options->readOnly);
        EXPECT_EQ(options->level0SlowdownTables, 20u);
        EXPECT_EQ(options->memTableBytes, 67108864u);
        EXPECT_EQ(options->blobThresholdBytes, 262144u);
        EXPECT_EQ(options->readCacheBytes, 536870912u);
        EXPECT_EQ(options->backgroundJobs, 2u);
        EXPECT_FALSE(options->publishChanges);
    }
    EXPECT_EQ(mail.label.toStdString(), "mail");
    EXPECT_EQ(mail.smtpPort, 25);
    EXPECT_EQ(mail.submissionPort, 587);
    EXPECT_EQ(mail.imapsPort, 993);
    EXPECT_EQ(mail.adminApiPrefix.toStdString(), "/api/admin/mail");
    EXPECT_EQ(auth.apiPrefix.toStdString(), "/api/auth");
    EXPECT_EQ(auth.label.toStdString(), "auth");
    const TqDomainTlsConfig& domain = Services::domainTlsConfig(app);
    EXPECT_EQ(domain.label.toStdString(), "acme");
    EXPECT_EQ(domain.httpPort, 80);
    EXPECT_EQ(domain.httpsPort, 443);
    // Only the scheme of the default directory is checked.
    EXPECT_TRUE(domain.directoryUrl.startsWith("https://"));
}

TEST_F(TqHttpAppServicesTest, DestroyingTheAppClosesEachStoreOnceAndDropsOneBundleReference) {
    tqtest::TempDir mailDir;
    tqtest::TempDir authDir;
    const std::string mailRoot = mailDir.path().string();
    const std::string authRoot = authDir.path().string();
    TqBackendSsl::ServerContextBundle* bundle = makeBundle();
    ASSERT_NE(bundle, nullptr);
    // This extra reference stands for another holder. After teardown the count must fall back to
    // this single reference.
    bundle->references.fetch_add(1); // the other holder, say a TLS listener

    std::atomic<int> workerExits{0};
    {
        TqHttpApp app;
        auto mail = std::make_unique<TqMailService>();
        auto auth = std::make_unique<TqHttpAuthService>();
        ASSERT_TRUE(Services::openMailStore(*mail, mailRoot).ok());
        ASSERT_TRUE(Services::openAuthStore(*auth, authRoot).ok());
        // Unflushed writes make closing write a manifest, so each close shows as one CURRENT
        // rename in its directory.
        DbAccess::put(Services::mailDb(*mail), bytes("message"), bytes("hello"));
        DbAccess::put(Services::authDb(*auth), bytes("user"), bytes("alice"));
        Services::addThrottle(*auth, "203.0.113.9");
        Services::setBundle(*mail, bundle);
        // A running worker means destroying the application must also stop and join it.
        Services::startWorker(*mail, workerExits);
        Services::install(app, std::move(mail), std::move(auth));
        // Both directory locks are held while the application owns the open stores.
        EXPECT_FALSE(TqEmbeddedDbTestAccess::lockIsFree(mailRoot));
        EXPECT_FALSE(TqEmbeddedDbTestAccess::lockIsFree(authRoot));
    }
    EXPECT_EQ(workerExits.load(), 1);
    // One rename per directory: each database was closed exactly once, with its data written.
    EXPECT_EQ(currentRenames(mailRoot), 1);
    EXPECT_EQ(currentRenames(authRoot), 1);
    EXPECT_TRUE(TqEmbeddedDbTestAccess::lockIsFree(mailRoot));
    EXPECT_TRUE(TqEmbeddedDbTestAccess::lockIsFree(authRoot));
    EXPECT_EQ(reopenAndRead(mailRoot, "message"), "hello");
    EXPECT_EQ(reopenAndRead(authRoot, "user"), "alice");

    // Only the test's reference remains, and the contexts still work; the test then releases it.
    ASSERT_EQ(bundle->references.load(), 1);
    EXPECT_TRUE(contextUsable(bundle));
    TqBackendSsl::releaseServerContextBundle_(bundle);
}

TEST_F(TqHttpAppServicesTest, StopOnAnIdleServiceClosesTheStoreAndDropsTheBundleOnce) {
    tqtest::TempDir dir;
    const std::string root = dir.path().string();
    TqBackendSsl::ServerContextBundle* bundle = makeBundle();
    ASSERT_NE(bundle, nullptr);
    bundle->references.fetch_add(1);
    {
        TqMailService service;
        ASSERT_TRUE(Services::openMailStore(service, root).ok());
        DbAccess::put(Services::mailDb(service), bytes("k"), bytes("v"));
        Services::setBundle(service, bundle);

        // Stop with no worker running still closes the store and gives up the service's bundle
        // reference.
        service.stop();
        EXPECT_FALSE(Services::mailStoreOpen(service));
        EXPECT_EQ(Services::bundle(service), nullptr);
        EXPECT_EQ(bundle->references.load(), 1);
        EXPECT_TRUE(TqEmbeddedDbTestAccess::lockIsFree(root));
        EXPECT_EQ(currentRenames(root), 1);

        // A second stop, an explicit close and the destructor's stop must each find nothing left
        // to close: the rename count stays at 1.
        service.stop();
        Services::mailStore(service).close();
    } // and the destructor's stop
    EXPECT_EQ(currentRenames(root), 1);
    ASSERT_EQ(bundle->references.load(), 1);
    EXPECT_TRUE(contextUsable(bundle));
    EXPECT_EQ(reopenAndRead(root, "k"), "v");
    TqBackendSsl::releaseServerContextBundle_(bundle);
}

TEST_F(TqHttpAppServicesTest, StopsFromSeveralThreadsJoinOnceDropOnceCloseOnce) {
    tqtest::TempDir dir;
    const std::string root = dir.path().string();
    TqBackendSsl::ServerContextBundle* bundle = makeBundle();
    ASSERT_NE(bundle, nullptr);
    bundle->references.fetch_add(1);
    std::atomic<int> workerExits{0};
    {
        TqMailService service;
        ASSERT_TRUE(Services::openMailStore(service, root).ok());
        DbAccess::put(Services::mailDb(service), bytes("k"), bytes("v"));
        Services::setBundle(service, bundle);
        Services::startWorker(service, workerExits);

        // The stoppers spin until `go` is set, so their stop() calls start at nearly the same
        // moment.
        std::atomic<bool> go{false};
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 4; ++i) {
            stoppers.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                service.stop();
            });
        }
        go = true;
        for (std::thread& t : stoppers)
            t.join();
        // After all four stops: not running, worker joined once, store closed.
        EXPECT_FALSE(Services::running(service));
        EXPECT_FALSE(Services::workerJoinable(service));
        EXPECT_EQ(workerExits.load(), 1);
        EXPECT_FALSE(Services::mailStoreOpen(service));
    }
    EXPECT_EQ(currentRenames(root), 1);
    ASSERT_EQ(bundle->references.load(), 1);
    EXPECT_TRUE(contextUsable(bundle));
    TqBackendSsl::releaseServerContextBundle_(bundle);
}

TEST_F(TqHttpAppServicesTest, StoreClosedFromSeveralThreadsClosesTheDatabaseOnce) {
    tqtest::TempDir dir;
    const std::string root = dir.path().string();
    TqMailService service;
    ASSERT_TRUE(Services::openMailStore(service, root).ok());
    DbAccess::put(Services::mailDb(service), bytes("k"), bytes("v"));
    std::vector<std::thread> closers;
    // Four threads close the same store at once; the single rename below shows the database closed
    // only once.
    for (int i = 0; i < 4; ++i)
        closers.emplace_back([&service] { Services::mailStore(service).close(); });
    for (std::thread& t : closers)
        t.join();
    EXPECT_EQ(currentRenames(root), 1);
    EXPECT_TRUE(TqEmbeddedDbTestAccess::lockIsFree(root));
}

TEST_F(TqHttpAppServicesTest, ServicesNameThemselvesInFrontOfTheObjectHierarchy) {
    TqMailService mail;
    TqHttpAuthService auth;
    TqObject plain;
    // Each service's hierarchy must be TqObject's own list with the service's class name in front.
    const TqList<TqString> base = plain.classHierarchy();
    for (TqObject* service : std::initializer_list<TqObject*>{&mail, &auth}) {
        const TqList<TqString> names = service->classHierarchy();
        ASSERT_EQ(names.size(), base.size() + 1);
        EXPECT_EQ(names.front(), service->className());
        EXPECT_TRUE(std::equal(base.begin(), base.end(), names.begin() + 1));
    }
    EXPECT_EQ(mail.className().toStdString(), "TqMailService");
    EXPECT_EQ(auth.className().toStdString(), "TqHttpAuthService");
}

// Whether a TCP connection to 127.0.0.1:port is accepted by the kernel (a listening socket exists).
bool loopbackAccepts(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Blocking connect succeeds only if some socket is listening on the port; a refused connection
    // gives false.
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return accepted;
}

// Runs on the net loop, so the listener is created, used and deleted through on().
class TqHttpAppServicesListenerTest : public tqtest::NetLoopTest {};

TEST_F(TqHttpAppServicesListenerTest, StopClosesTheListenersWithoutDeletingThem) {
    TqTcpServer* listener = nullptr;
    TqMailService* service = nullptr;
    std::atomic<int> workerExits{0};
    unsigned short port = 0;
    on([&] {
        listener = new TqTcpServer();
        // Port 0 lets the kernel choose a free port, which boundPort() then reports.
        ASSERT_TRUE(listener->listen("127.0.0.1", 0));
        port = listener->boundPort();
        service = new TqMailService();
        // Slot 1 of listeners_ holds a listener the service does not own.
        Services::setListener(*service, 1, listener);
        Services::startWorker(*service, workerExits);
    });
    // Before stop, the kernel accepts connections on the port.
    ASSERT_TRUE(loopbackAccepts(port));
    on([&] {
        service->stop();
        EXPECT_FALSE(listener->isListening());
        service->stop();
        delete service; // runs the steps of stop once more: closing a closed listener does nothing
    });
    EXPECT_EQ(workerExits.load(), 1);
    // After stop, nothing listens on the port any more, yet the listener object still exists and
    // is deleted by the test.
    EXPECT_FALSE(loopbackAccepts(port));
    on([&] { delete listener; });
}

} // namespace
