/*
 * Loads libssl and libcrypto at run time and builds TLS contexts on top of the function table it
 * resolves. Loader::load runs under one process-wide mutex until it succeeds once: it picks a
 * matching library pair by trying each search prefix, then fills the process-wide loader with
 * every symbol; each TqBackendSsl points its table at that loader through ensureLoaded. A client
 * context trusts either an explicit CA file or the default sources, and the store built from the
 * defaults is shared through a cache keyed by a text snapshot of those sources. Server contexts
 * sit in a reference-counted bundle, and an SNI callback moves each connection to the context
 * whose normalised host name matches.
 */
#include "core/net/tqbackendssl.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// CA bundle files from several distribution layouts; loadPosixSystemTrust_ loads each one that is
// a regular file, and describeDefaultTrustSources puts all of them into the cache key.
const char* const kSystemCaFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/etc/openssl/certs/ca-certificates.crt",
};

// CA hash directories, loaded when they exist as directories and likewise part of the cache key.
const char* const kSystemCaDirs[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
    "/etc/ca-certificates/extracted/cadir",
    "/etc/openssl/certs",
};

// libssl and libcrypto of one version, searched together so that the pair always matches.
struct LibraryPair {
    const char* ssl;
    const char* crypto;
};
// The outer loop runs over pairs and the inner one over prefixes, so the .so.3 pair under any
// prefix wins over .so.1.1 found by the loader's default search.
const LibraryPair kLibraryPairs[] = {
    {"libssl.so.3", "libcrypto.so.3"},
    {"libssl.so.1.1", "libcrypto.so.1.1"},
    {"libssl.so", "libcrypto.so"},
};

// Filled from TQ_SSL_PATH only while it is still empty; once it holds a value, later changes of
// the variable are not seen.
std::vector<TqString>& extraSearchPaths() {
    static std::vector<TqString> paths;
    return paths;
}

// Serialises Loader::load, so the library search and the symbol resolution happen once for all
// threads.
std::mutex& loaderMutex() {
    static std::mutex mutex;
    return mutex;
}

// Allocated once and never destroyed, so tables that point at it stay valid even while static
// objects are being destroyed.
TqBackendSsl::Loader& processLoader() {
    static TqBackendSsl::Loader* const loader = new TqBackendSsl::Loader();
    return *loader;
}

// Search prefixes: the dynamic loader's own search, "TQ_SSL_PATH" (glued to the file name, so a
// directory is given with its trailing slash), then two usual library directories.
std::vector<TqString> searchPrefixes() {
    std::vector<TqString>& extra = extraSearchPaths();
    if (extra.empty()) {
        if (const char* value = std::getenv("TQ_SSL_PATH"); value && *value)
            extra.emplace_back(value);
    }
    std::vector<TqString> prefixes;
    // The empty prefix leaves the bare file name to dlopen's own search; a prefix "/opt/ssl/lib/"
    // yields "/opt/ssl/lib/libssl.so.3".
    prefixes.emplace_back("");
    prefixes.insert(prefixes.end(), extra.begin(), extra.end());
    prefixes.emplace_back("/usr/local/lib/");
    prefixes.emplace_back("/usr/lib/");
    return prefixes;
}

// stat follows symbolic links, so a link to a bundle counts as a regular file; any stat failure
// counts as absent.
bool isRegularFile(const TqString& path) {
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const TqString& path) {
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Joins attempt labels with "; " into the text that later goes into the error message.
void addAttempt(TqString& attempts, const TqString& entry) {
    if (!attempts.isEmpty())
        attempts.append("; ");
    attempts.append(entry);
}

// An unset variable and an empty one both come back as an empty string, which every caller treats
// as unset.
TqString envValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? TqString(value) : TqString();
}

// The trust store last built from the default sources, with the description of those sources it
// was built from. Shared by reference with every client context that finds the sources unchanged.
struct DefaultTrustCache {
    std::mutex mutex;
    std::string sources;
    X509_STORE* store = nullptr;
};

// Never destroyed, so the cached store is never freed at exit.
DefaultTrustCache& defaultTrustCache() {
    static DefaultTrustCache* const cache = new DefaultTrustCache();
    return *cache;
}

// What a path is now: identity, size and change time, or that it is absent.
void describePath(std::string& out, const char* path) {
    // A missing, null or empty path gives "path|-"; otherwise the entry holds device, inode, size
    // and both change times. Replacing or editing a file changes the text, and so does adding an
    // entry to a directory, because that updates the directory's modification time.
    out.append(path ? path : "");
    struct stat st {};
    if (!path || !*path || ::stat(path, &st) != 0) {
        out.append("|-\n");
        return;
    }
    // Appended piece by piece: no temporaries, and nothing for the optimiser to misjudge as overlapping.
    const auto number = [&out](auto value, char after) { out.append(std::to_string(value)).push_back(after); };
    out.push_back('|');
    number(st.st_dev, ':');
    number(st.st_ino, ':');
    number(st.st_size, ':');
    number(st.st_mtim.tv_sec, '.');
    number(st.st_mtim.tv_nsec, ':');
    number(st.st_ctim.tv_sec, '.');
    number(st.st_ctim.tv_nsec, '\n');
}

// Every source the default trust is read from, as it is now; equal texts mean an equal store.
std::string describeDefaultTrustSources(const TqBackendSsl::Loader& table) {
    std::string out;
    // Each variable is recorded by name even when unset, so setting it later changes the key.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "TQ_SSL_CA_FILE", "TQ_SSL_CA_DIR"}) {
        const char* value = std::getenv(name);
        out.append(name).append("=");
        describePath(out, value);
    }
    // OpenSSL's built-in default file and directory enter the key only when their symbols
    // resolved.
    if (table.X509_get_default_cert_file)
        describePath(out, table.X509_get_default_cert_file());
    if (table.X509_get_default_cert_dir)
        describePath(out, table.X509_get_default_cert_dir());
    for (const char* file : kSystemCaFiles)
        describePath(out, file);
    for (const char* dir : kSystemCaDirs)
        describePath(out, dir);
    return out;
}

} // namespace

bool TqBackendSsl::Loader::load(TqString& error) {
    std::lock_guard<std::mutex> lock(loaderMutex());
    // A failed call leaves loaded false, so the next caller searches again.
    if (loaded)
        return true;
    // The pair is taken from the same version and the same place: a libssl of one version with a
    // libcrypto of another would mix incompatible internals.
    void* ssl = nullptr;
    void* crypto = nullptr;
    // libcrypto is looked for only under the prefix where libssl opened; a libssl whose partner is
    // missing there is closed before the next prefix is tried.
    for (const LibraryPair& pair : kLibraryPairs) {
        for (const TqString& prefix : searchPrefixes()) {
            TqString sslPath = prefix;
            sslPath.append(pair.ssl);
            ssl = ::dlopen(sslPath.constData(), RTLD_LAZY);
            if (!ssl)
                continue;
            TqString cryptoPath = prefix;
            cryptoPath.append(pair.crypto);
            crypto = ::dlopen(cryptoPath.constData(), RTLD_LAZY);
            if (crypto)
                break;
            ::dlclose(ssl);
            ssl = nullptr;
        }
        // Both handles are set only after a break; otherwise ssl is null here and the next version
        // is tried.
        if (ssl && crypto)
            break;
    }
    if (!ssl || !crypto) {
        error = TqString("Unable to load OpenSSL (searched PATH and fallbacks)");
        return false;
    }
    sslHandle = ssl;
    cryptoHandle = crypto;

    TqString missing;
    // Stores dlsym's result cast to the slot's own function-pointer type; a required symbol that
    // is absent goes into the comma-separated missing list.
    auto resolve = [&](auto& slot, void* handle, const char* name, bool required) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
        if (!slot && required) {
            if (!missing.isEmpty())
                missing.append(", ");
            missing.append(name);
        }
    };
    // Every symbol is resolved even after one is missing, so the error names all of them at once;
    // ERR_ and X509_ functions come from libcrypto. Optional slots may stay null, and code checks
    // them before use.
    resolve(OPENSSL_init_ssl, ssl, "OPENSSL_init_ssl", false);
    resolve(TLS_client_method, ssl, "TLS_client_method", true);
    resolve(SSL_CTX_new, ssl, "SSL_CTX_new", true);
    resolve(SSL_CTX_free, ssl, "SSL_CTX_free", false);
    resolve(SSL_CTX_set_verify, ssl, "SSL_CTX_set_verify", false);
    resolve(SSL_CTX_set_default_verify_paths, ssl, "SSL_CTX_set_default_verify_paths", false);
    resolve(SSL_CTX_load_verify_locations, ssl, "SSL_CTX_load_verify_locations", false);
    resolve(SSL_new, ssl, "SSL_new", true);
    resolve(SSL_free, ssl, "SSL_free", false);
    resolve(SSL_set_fd, ssl, "SSL_set_fd", true);
    resolve(SSL_set1_host, ssl, "SSL_set1_host", false);
    resolve(SSL_ctrl, ssl, "SSL_ctrl", false);
    resolve(SSL_CTX_callback_ctrl, ssl, "SSL_CTX_callback_ctrl", false);
    resolve(SSL_set_connect_state, ssl, "SSL_set_connect_state", false);
    resolve(SSL_set_accept_state, ssl, "SSL_set_accept_state", false);
    resolve(SSL_do_handshake, ssl, "SSL_do_handshake", true);
    resolve(SSL_get_error, ssl, "SSL_get_error", true);
    resolve(SSL_read, ssl, "SSL_read", true);
    resolve(SSL_write, ssl, "SSL_write", true);
    resolve(SSL_shutdown, ssl, "SSL_shutdown", true);
    resolve(TLS_server_method, ssl, "TLS_server_method", false);
    resolve(SSL_CTX_use_certificate_file, ssl, "SSL_CTX_use_certificate_file", false);
    resolve(SSL_CTX_use_certificate_chain_file, ssl, "SSL_CTX_use_certificate_chain_file", false);
    resolve(SSL_CTX_use_PrivateKey_file, ssl, "SSL_CTX_use_PrivateKey_file", false);
    resolve(SSL_CTX_check_private_key, ssl, "SSL_CTX_check_private_key", false);
    resolve(SSL_CTX_ctrl, ssl, "SSL_CTX_ctrl", false);
    resolve(SSL_get_verify_result, ssl, "SSL_get_verify_result", false);
    resolve(ERR_get_error, crypto, "ERR_get_error", false);
    resolve(ERR_clear_error, crypto, "ERR_clear_error", false);
    resolve(ERR_error_string_n, crypto, "ERR_error_string_n", false);
    resolve(X509_verify_cert_error_string, crypto, "X509_verify_cert_error_string", false);
    resolve(SSL_get_servername, ssl, "SSL_get_servername", false);
    resolve(SSL_set_SSL_CTX, ssl, "SSL_set_SSL_CTX", false);
    resolve(SSL_CTX_get_cert_store, ssl, "SSL_CTX_get_cert_store", false);
    resolve(SSL_CTX_set1_cert_store, ssl, "SSL_CTX_set1_cert_store", false);
    resolve(X509_STORE_up_ref, crypto, "X509_STORE_up_ref", false);
    resolve(X509_STORE_free, crypto, "X509_STORE_free", false);
    resolve(X509_get_default_cert_file, crypto, "X509_get_default_cert_file", false);
    resolve(X509_get_default_cert_dir, crypto, "X509_get_default_cert_dir", false);
    if (!missing.isEmpty()) {
        error = TqString("Missing required OpenSSL symbols: ");
        error.append(missing);
        return false;
    }
    // Flags 0 and no settings request the library's default initialisation; the call is skipped
    // when the symbol is absent.
    if (OPENSSL_init_ssl)
        OPENSSL_init_ssl(0, nullptr);
    loaded = true;
    return true;
}

TqBackendSsl::~TqBackendSsl() {
    reset_();
}

void TqBackendSsl::reset_() {
    // The connection is freed before its context, and a free is skipped when the table or the
    // function is missing; the pointer is cleared either way.
    if (connection && table && table->SSL_free)
        table->SSL_free(connection);
    connection = nullptr;
    if (context && table && table->SSL_CTX_free)
        table->SSL_CTX_free(context);
    context = nullptr;
    if (serverBundle) {
        // The member is cleared before the release, so this object never refers to a bundle whose
        // count may have reached zero.
        ServerContextBundle* bundle = serverBundle;
        serverBundle = nullptr;
        releaseServerContextBundle_(bundle);
    }
}

bool TqBackendSsl::ensureLoaded() {
    TqString error;
    Loader& loader = processLoader();
    if (!loader.load(error)) {
        // Keeps the loader's message, or a generic one when it gave none; on failure table keeps
        // its earlier value.
        lastError = error.isEmpty() ? TqString("OpenSSL libraries not found") : error;
        return false;
    }
    table = &loader;
    return true;
}

bool TqBackendSsl::loadVerifyLocation_(const TqString& file, const TqString& dir, const TqString& label,
                                       TqString& attempts) {
    // A path that does not exist or has the wrong type is skipped without an attempt entry, so
    // absent system locations stay out of the error text.
    if (!file.isEmpty() && !isRegularFile(file))
        return false;
    if (!dir.isEmpty() && !isDirectory(dir))
        return false;
    if (!table->SSL_CTX_load_verify_locations) {
        addAttempt(attempts, label + TqString(" unavailable"));
        return false;
    }
    // An empty file or dir is passed as null, so only the other location is loaded.
    if (table->SSL_CTX_load_verify_locations(context, file.isEmpty() ? nullptr : file.constData(),
                                             dir.isEmpty() ? nullptr : dir.constData()) != 1) {
        // Clears the queue so that this expected failure is not reported later by
        // describeOpenSslFailure_.
        if (table->ERR_clear_error)
            table->ERR_clear_error();
        addAttempt(attempts, label + TqString(" failed"));
        return false;
    }
    if (!label.isEmpty())
        addAttempt(attempts, label);
    return true;
}

bool TqBackendSsl::loadPosixSystemTrust_(TqString& attempts) {
    // |= instead of || keeps later sources loading after one succeeds; the result is true when at
    // least one loaded.
    bool any = false;
    if (const TqString file = envValue("SSL_CERT_FILE"); !file.isEmpty())
        any |= loadVerifyLocation_(file, TqString(), TqString("env SSL_CERT_FILE"), attempts);
    if (const TqString dir = envValue("SSL_CERT_DIR"); !dir.isEmpty())
        any |= loadVerifyLocation_(TqString(), dir, TqString("env SSL_CERT_DIR"), attempts);
    for (const char* file : kSystemCaFiles)
        any |= loadVerifyLocation_(TqString(file), TqString(), TqString("system-ca-file:") + TqString(file), attempts);
    for (const char* dir : kSystemCaDirs)
        any |= loadVerifyLocation_(TqString(), TqString(dir), TqString("system-ca-dir:") + TqString(dir), attempts);
    return any;
}

bool TqBackendSsl::loadEnvironmentTrust_(TqString& attempts) {
    bool any = false;
    // Loaded after the system sources; each load adds certificates to the context's store rather
    // than replacing it.
    if (const TqString file = envValue("TQ_SSL_CA_FILE"); !file.isEmpty())
        any |= loadVerifyLocation_(file, TqString(), TqString("env TQ_SSL_CA_FILE"), attempts);
    if (const TqString dir = envValue("TQ_SSL_CA_DIR"); !dir.isEmpty())
        any |= loadVerifyLocation_(TqString(), dir, TqString("env TQ_SSL_CA_DIR"), attempts);
    return any;
}

bool TqBackendSsl::configureClientTrust_(const TqString& caFile) {
    if (!table || !context) {
        lastError = TqString("SSL context missing");
        return false;
    }
    // An explicit CA file replaces every default source, and the shared store is not used.
    if (!caFile.isEmpty()) {
        if (!isRegularFile(caFile)) {
            lastError = TqString("Failed to load CA file: ") + caFile + TqString(" (file not found)");
            return false;
        }
        // A missing load function ends in the same failure message as a file the library rejects.
        if (table->SSL_CTX_load_verify_locations &&
            table->SSL_CTX_load_verify_locations(context, caFile.constData(), nullptr) == 1)
            return true;
        lastError = TqString("Failed to load CA file: ") + caFile;
        const TqString description = describeOpenSslFailure_();
        if (!description.isEmpty())
            lastError += TqString(" ") + description;
        if (table->ERR_clear_error)
            table->ERR_clear_error();
        return false;
    }
    // Sharing needs all four store functions; without any one of them, each context loads the
    // defaults itself.
    const bool canShare = table->SSL_CTX_get_cert_store && table->SSL_CTX_set1_cert_store && table->X509_STORE_up_ref &&
                          table->X509_STORE_free;
    if (!canShare)
        return loadDefaultTrust_();
    DefaultTrustCache& cache = defaultTrustCache();
    // Built before the lock is taken, because it stats many paths.
    const std::string sources = describeDefaultTrustSources(*table);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        // Equal descriptions mean no source changed since the cached store was built, so this
        // context takes a reference to it instead of reading the certificates again.
        if (cache.store && cache.sources == sources) {
            table->SSL_CTX_set1_cert_store(context, cache.store);
            return true;
        }
    }
    // Two threads may both miss and build; the later one replaces the earlier cached store, which
    // the context that built it still holds.
    if (!loadDefaultTrust_())
        return false;
    X509_STORE* built = table->SSL_CTX_get_cert_store(context);
    // The cache takes its own reference, so the store outlives the context that built it; if
    // up_ref fails nothing is cached, but this context keeps its trust.
    if (built && table->X509_STORE_up_ref(built) == 1) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        X509_STORE* previous = cache.store;
        cache.store = built;
        cache.sources = sources;
        // Dropping the cache's reference frees the old store only once no context still holds it.
        if (previous)
            table->X509_STORE_free(previous);
    }
    return true;
}

bool TqBackendSsl::loadDefaultTrust_() {
    TqString attempts;
    // Once OpenSSL's built-in defaults succeed, the system and environment sources are still
    // added, but their results do not matter.
    if (table->SSL_CTX_set_default_verify_paths) {
        if (table->SSL_CTX_set_default_verify_paths(context) == 1) {
            addAttempt(attempts, TqString("openssl-defaults"));
            loadPosixSystemTrust_(attempts);
            loadEnvironmentTrust_(attempts);
            return true;
        }
        if (table->ERR_clear_error)
            table->ERR_clear_error();
        addAttempt(attempts, TqString("openssl-defaults failed"));
    } else {
        addAttempt(attempts, TqString("openssl-defaults unavailable"));
    }
    // Without the defaults, the system locations are enough; the environment sources are added
    // too, and they decide the result alone only when nothing else loaded.
    if (loadPosixSystemTrust_(attempts)) {
        loadEnvironmentTrust_(attempts);
        return true;
    }
    if (loadEnvironmentTrust_(attempts))
        return true;
    // Lists every attempt, e.g. "No trusted CA certificates available (openssl-defaults failed;
    // env SSL_CERT_FILE failed)".
    lastError = TqString("No trusted CA certificates available");
    if (!attempts.isEmpty())
        lastError += TqString(" (") + attempts + TqString(")");
    return false;
}

void TqBackendSsl::clearErrorQueue() {
    if (table && table->ERR_clear_error)
        table->ERR_clear_error();
}

int TqBackendSsl::mapResult(int ret) {
    // Without a table or a connection the result is Failed and lastError is left unchanged.
    if (!table || !connection)
        return Failed;
    // The first four codes map to states the caller retries or acts on; every other code is a
    // failure.
    const int e = table->SSL_get_error(connection, ret);
    switch (e) {
    case SSL_ERROR_NONE:
        return Done;
    case SSL_ERROR_WANT_READ:
        return WantRead;
    case SSL_ERROR_WANT_WRITE:
        return WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return PeerClosed;
    default:
        break;
    }
    // errno is saved before describeOpenSslFailure_ makes library calls that may change it.
    const int savedErrno = errno;
    const TqString description = describeOpenSslFailure_();
    lastError = TqString("SSL error code ") + TqString::number(e) + TqString(" sys=") + TqString::number(savedErrno);
    if (!description.isEmpty())
        lastError += TqString(" ") + description;
    return Failed;
}

TqString TqBackendSsl::describeOpenSslFailure_() const {
    if (!table)
        return TqString();
    TqString text;
    // A non-zero verify result of the connection comes first, as "verify=<code> (<reason>)".
    if (table->SSL_get_verify_result && connection) {
        const long v = table->SSL_get_verify_result(connection);
        if (v != 0) {
            text = TqString("verify=") + TqString::number(v);
            if (table->X509_verify_cert_error_string) {
                const char* reason = table->X509_verify_cert_error_string(v);
                if (reason && *reason)
                    text += TqString(" (") + TqString(reason) + TqString(")");
            }
        }
    }
    // Only the oldest queued error is taken off the queue; the others stay for clearErrorQueue or
    // a later call.
    if (table->ERR_get_error) {
        const unsigned long e = table->ERR_get_error();
        if (e != 0) {
            char buffer[256];
            // Zeroed so that, when ERR_error_string_n is absent, buffer[0] is 0 and only the
            // number is shown.
            std::memset(buffer, 0, sizeof buffer);
            if (table->ERR_error_string_n)
                table->ERR_error_string_n(e, buffer, sizeof buffer);
            if (!text.isEmpty())
                text.append(' ');
            text += TqString("openssl=") + TqString::number(e);
            if (buffer[0])
                text += TqString(" (") + TqString(buffer) + TqString(")");
        }
    }
    return text;
}

TqString TqBackendSsl::normalizeHostName_(const TqString& name) {
    std::string s = name.toStdString();
    // Strips trailing dots and whitespace, then lower-cases ASCII letters only, so "Host.Test. "
    // becomes "host.test"; leading whitespace and non-ASCII bytes stay.
    while (!s.empty()) {
        const char c = s.back();
        if (c == '.' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            s.pop_back();
        else
            break;
    }
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return TqString(std::move(s));
}

TqBackendSsl::ServerContextBundle*
TqBackendSsl::createServerContextSet(const std::vector<ServerCertificateConfig>& configs, TqString& error) {
    if (configs.empty()) {
        error = TqString("No TLS certificate configured");
        return nullptr;
    }
    // A temporary backend serves only to reach the process-wide loader; its destructor frees
    // nothing, because it never gets a connection, context or bundle.
    TqBackendSsl loader;
    if (!loader.ensureLoaded()) {
        error = loader.lastError;
        return nullptr;
    }
    Loader* t = loader.table;
    if (!t->TLS_server_method) {
        error = TqString("TLS_server_method not available");
        return nullptr;
    }
    auto* bundle = new ServerContextBundle();
    bundle->table = t;
    // Frees the context being built, which is not yet in contexts, then drops this function's
    // reference to the bundle, releasing every context already added.
    auto fail = [&](const TqString& text, SSL_CTX* building) -> ServerContextBundle* {
        error = text;
        if (building && t->SSL_CTX_free)
            t->SSL_CTX_free(building);
        releaseServerContextBundle_(bundle);
        return nullptr;
    };
    for (const ServerCertificateConfig& config : configs) {
        // A config without both files is skipped without an error; the set fails below only when
        // no context was added.
        if (config.certificateFile.isEmpty() || config.privateKeyFile.isEmpty())
            continue;
        SSL_CTX* ctx = t->SSL_CTX_new(t->TLS_server_method());
        if (!ctx)
            return fail(TqString("SSL_CTX_new (server) failed"), nullptr);
        bool certificateLoaded = false;
        // The chain file is tried first so that intermediate certificates are sent; on failure its
        // errors are cleared and the single-certificate loader is tried.
        if (t->SSL_CTX_use_certificate_chain_file) {
            certificateLoaded = t->SSL_CTX_use_certificate_chain_file(ctx, config.certificateFile.constData()) == 1;
            if (!certificateLoaded && t->ERR_clear_error)
                t->ERR_clear_error();
        }
        if (!certificateLoaded && t->SSL_CTX_use_certificate_file)
            certificateLoaded =
                t->SSL_CTX_use_certificate_file(ctx, config.certificateFile.constData(), SSL_FILETYPE_PEM) == 1;
        if (!certificateLoaded)
            return fail(TqString("Failed to load certificate: ") + config.certificateFile, ctx);
        if (!t->SSL_CTX_use_PrivateKey_file ||
            t->SSL_CTX_use_PrivateKey_file(ctx, config.privateKeyFile.constData(), SSL_FILETYPE_PEM) != 1)
            return fail(TqString("Failed to load private key: ") + config.privateKeyFile, ctx);
        if (t->SSL_CTX_check_private_key && t->SSL_CTX_check_private_key(ctx) != 1)
            return fail(TqString("Private key does not match certificate"), ctx);
        // Partial writes and a moving write buffer let SSL_write report part of a large write and
        // accept a retry from a different buffer address.
        if (t->SSL_CTX_ctrl)
            t->SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                            nullptr);
        if (t->ERR_clear_error)
            t->ERR_clear_error();
        bundle->contexts.push_back(ctx);
        // A later config with the same normalised name replaces the mapping; both contexts stay in
        // contexts and are freed with the bundle.
        const TqString host = normalizeHostName_(config.hostName);
        if (!host.isEmpty())
            bundle->hostContexts[host] = ctx;
        // The first usable context is the default until a config marked isDefault comes; when
        // several are marked, the last one wins.
        if (!bundle->defaultContext || config.isDefault)
            bundle->defaultContext = ctx;
    }
    if (!bundle->defaultContext)
        return fail(TqString("No valid TLS certificate configured"), nullptr);
    // SNI is set up only on the default context, which every connection starts with. The bundle
    // pointer itself is the callback argument, so the bundle must live as long as connections use
    // that context.
    if (!bundle->hostContexts.empty()) {
        if (!t->SSL_CTX_callback_ctrl || !t->SSL_get_servername || !t->SSL_set_SSL_CTX || !t->SSL_CTX_ctrl)
            return fail(TqString("OpenSSL SNI symbols are not available"), nullptr);
        if (t->SSL_CTX_callback_ctrl(bundle->defaultContext, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                                     reinterpret_cast<void (*)()>(&TqBackendSsl::serverNameCallback_)) == 0)
            return fail(TqString("Unable to install TLS SNI callback"), nullptr);
        if (t->SSL_CTX_ctrl(bundle->defaultContext, SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, bundle) == 0)
            return fail(TqString("Unable to install TLS SNI callback context"), nullptr);
    }
    return bundle;
}

void TqBackendSsl::releaseServerContextBundle_(ServerContextBundle* bundle) {
    if (!bundle)
        return;
    // fetch_sub returns the old count, so old - 1 is the count after this release. With two
    // holders, the first release sees 2 and returns; the second sees 1 and frees everything.
    if (bundle->references.fetch_sub(1, std::memory_order_seq_cst) - 1 > 0)
        return;
    if (bundle->table && bundle->table->SSL_CTX_free) {
        for (SSL_CTX* ctx : bundle->contexts) {
            if (ctx)
                bundle->table->SSL_CTX_free(ctx);
        }
    }
    delete bundle;
}

int TqBackendSsl::serverNameCallback_(SSL* connection, int*, void* argument) {
    auto* bundle = static_cast<ServerContextBundle*>(argument);
    // Every path returns OK: when the name is absent or unknown, or the switch is impossible, the
    // handshake goes on with the default context's certificate.
    if (!bundle || !bundle->table || !bundle->table->SSL_get_servername || !bundle->table->SSL_set_SSL_CTX)
        return SSL_TLSEXT_ERR_OK;
    const char* name = bundle->table->SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name);
    if (!name || !*name)
        return SSL_TLSEXT_ERR_OK;
    // The client's name is normalised the same way as the configured names, so case and a trailing
    // dot do not prevent a match.
    const auto it = bundle->hostContexts.find(normalizeHostName_(TqString(name)));
    if (it != bundle->hostContexts.end() && it->second)
        bundle->table->SSL_set_SSL_CTX(connection, it->second);
    return SSL_TLSEXT_ERR_OK;
}
