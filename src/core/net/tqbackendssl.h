#pragma once

#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <vector>

// The one place that knows the OpenSSL TLS library. The process is not linked against libssl: on
// first use libssl and libcrypto are opened as a matching pair with dlopen and a table of functions
// is resolved once; every TLS call goes through that table. Each TLS socket owns one backend object
// holding its library context and connection; the table is shared by all of them.
//
// Trust anchors of a client context come from an explicit CA file, or else from the library's
// defaults, the "SSL_CERT_FILE"/"SSL_CERT_DIR" and "TQ_SSL_CA_FILE"/"TQ_SSL_CA_DIR" environment
// variables and the usual system locations; never from files that happen to lie in the working
// directory or next to the executable. Reading the system bundle costs milliseconds of parsing per
// context, so the store built from those sources is kept and shared by later client contexts for as
// long as none of the files or variables it came from has changed.
//
// A backend object is used on its socket's owner thread only; the table is written once, under a
// process-wide lock, and only read afterwards.
class TqBackendSsl {
public:
    // Result of one I/O step.
    enum Result : int { Done = 0, WantRead = 1, WantWrite = 2, PeerClosed = 3, Failed = 4 };

    // The process-wide function table.
    struct Loader {
        void* sslHandle = nullptr;
        void* cryptoHandle = nullptr;
        bool loaded = false;

        decltype(&::OPENSSL_init_ssl) OPENSSL_init_ssl = nullptr;
        decltype(&::TLS_client_method) TLS_client_method = nullptr;
        decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
        decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
        decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = nullptr;
        decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths = nullptr;
        decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations = nullptr;
        decltype(&::SSL_new) SSL_new = nullptr;
        decltype(&::SSL_free) SSL_free = nullptr;
        decltype(&::SSL_set_fd) SSL_set_fd = nullptr;
        decltype(&::SSL_set1_host) SSL_set1_host = nullptr;
        decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
        decltype(&::SSL_CTX_callback_ctrl) SSL_CTX_callback_ctrl = nullptr;
        decltype(&::SSL_set_connect_state) SSL_set_connect_state = nullptr;
        decltype(&::SSL_set_accept_state) SSL_set_accept_state = nullptr;
        decltype(&::SSL_do_handshake) SSL_do_handshake = nullptr;
        decltype(&::SSL_get_error) SSL_get_error = nullptr;
        decltype(&::SSL_read) SSL_read = nullptr;
        decltype(&::SSL_write) SSL_write = nullptr;
        decltype(&::SSL_shutdown) SSL_shutdown = nullptr;
        decltype(&::TLS_server_method) TLS_server_method = nullptr;
        decltype(&::SSL_CTX_use_certificate_file) SSL_CTX_use_certificate_file = nullptr;
        decltype(&::SSL_CTX_use_certificate_chain_file) SSL_CTX_use_certificate_chain_file = nullptr;
        decltype(&::SSL_CTX_use_PrivateKey_file) SSL_CTX_use_PrivateKey_file = nullptr;
        decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key = nullptr;
        decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
        decltype(&::SSL_get_verify_result) SSL_get_verify_result = nullptr;
        decltype(&::ERR_get_error) ERR_get_error = nullptr;
        decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
        decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;
        decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string = nullptr;
        decltype(&::SSL_get_servername) SSL_get_servername = nullptr;
        decltype(&::SSL_set_SSL_CTX) SSL_set_SSL_CTX = nullptr;
        decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store = nullptr;
        decltype(&::SSL_CTX_set1_cert_store) SSL_CTX_set1_cert_store = nullptr;
        decltype(&::X509_STORE_up_ref) X509_STORE_up_ref = nullptr;
        decltype(&::X509_STORE_free) X509_STORE_free = nullptr;
        decltype(&::X509_get_default_cert_file) X509_get_default_cert_file = nullptr;
        decltype(&::X509_get_default_cert_dir) X509_get_default_cert_dir = nullptr;

        // Loads once; a failure is retried by the next call. False with `error` set.
        bool load(TqString& error);
    };

    // One server credential as the backend takes it.
    struct ServerCertificateConfig {
        TqString hostName;
        TqString certificateFile;
        TqString privateKeyFile;
        bool isDefault = false;
    };

    // The server contexts of one credential set, shared by the server and each connection made with
    // it; freed with the last reference.
    struct ServerContextBundle {
        Loader* table = nullptr;
        std::atomic<int> references{1};
        SSL_CTX* defaultContext = nullptr;
        std::vector<SSL_CTX*> contexts;
        TqMap<TqString, SSL_CTX*> hostContexts;
    };

    TqBackendSsl() = default;
    ~TqBackendSsl();
    TqBackendSsl(const TqBackendSsl&) = delete;
    TqBackendSsl& operator=(const TqBackendSsl&) = delete;

    // Makes sure the process-wide table is loaded; false leaves the reason in lastError.
    bool ensureLoaded();
    // Loads trust anchors into the context (which must exist). False leaves the reason in lastError.
    bool configureClientTrust_(const TqString& caFile);
    // Maps the return value of a handshake, read or write step on the connection.
    int mapResult(int ret);
    // Empties the calling thread's library error queue. Called before each handshake, read or write
    // step and after a shutdown: mapResult judges a step by the queue, so an error another
    // connection of the thread left there would turn a step that only has to wait into a failure.
    void clearErrorQueue();
    // The verification result and the oldest queued library error; empty when there is nothing.
    TqString describeOpenSslFailure_() const;

    // A new bundle holding one reference, or null with `error` set.
    static ServerContextBundle* createServerContextSet(const std::vector<ServerCertificateConfig>& configs,
                                                       TqString& error);
    // Drops one reference; frees the contexts with the last one. Null does nothing.
    static void releaseServerContextBundle_(ServerContextBundle* bundle);
    static int serverNameCallback_(SSL* connection, int* alert, void* bundle);
    // Host names as the bundle keys them: trailing dots and white space removed, lower case.
    static TqString normalizeHostName_(const TqString& name);

    // Frees the connection and the context and drops the bundle reference; the table stays.
    void reset_();

    Loader* table = nullptr;
    SSL_CTX* context = nullptr;
    SSL* connection = nullptr;
    ServerContextBundle* serverBundle = nullptr;
    TqString lastError;

private:
    bool loadVerifyLocation_(const TqString& file, const TqString& dir, const TqString& label, TqString& attempts);
    bool loadPosixSystemTrust_(TqString& attempts);
    bool loadEnvironmentTrust_(TqString& attempts);
    bool loadDefaultTrust_();
};
