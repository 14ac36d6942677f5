#pragma once

#include "core/embeddeddb/tqembeddeddboptions.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

#include <cstdint>

// The configurations of the web application's optional services: mail, automatic TLS certificates
// for a domain, and authentication. Plain copyable values. The application carries them with their
// defaults; nothing in this system starts a service or reads a value apart from the store options,
// which the service stores keep with their databases.

struct TqMailConfig {
    TqString domain;
    TqString hostName;
    TqString label = "mail";
    TqEmbeddedDbOptions storeOptions;
    uint16_t smtpPort = 25;
    uint16_t submissionPort = 587;
    uint16_t imapsPort = 993;
    uint64_t maxMessageBytes = 25ull * 1024 * 1024;
    uint64_t mailboxQuotaBytes = 1024ull * 1024 * 1024;
    uint64_t connectTimeoutMs = 30000;
    uint64_t queueLifetimeMs = 432000000; // five days
    uint64_t retryIntervalMs = 300000;    // five minutes
    uint32_t idleTimeoutMs = 60000;
    uint32_t maxAuthFailures = 8;
    TqString adminApiPrefix = "/api/admin/mail";
    bool requireTlsForAuth = true;
    TqString relayHost;
    bool relayEnabled = false;
    bool relayRequireTls = false;
    TqString dkimSelector;
    TqString dkimKeyFile;
    TqString postmasterAddress;
    bool catchAllEnabled = false;
    bool logSessions = false;
};

struct TqDomainTlsConfig {
    int32_t mode = 0; // 0: off
    TqString domain;
    TqString contactEmail;
    TqList<TqString> alternativeNames;
    TqString stateDirectory;
    // An ACME directory endpoint; a placeholder that nothing in this system contacts.
    TqString directoryUrl = "https://acme-v02.api.letsencrypt.org/directory";
    TqString label = "acme";
    TqString accountKeyFile;
    TqString certificateFile;
    TqString privateKeyFile;
    uint16_t httpPort = 80;
    uint16_t httpsPort = 443;
};

struct TqHttpAuthMailTemplate {
    TqString subject;
    TqString textBody;
    TqString htmlBody;
};

struct TqHttpAuthConfig {
    TqString apiPrefix = "/api/auth";
    TqString label = "auth";
    TqEmbeddedDbOptions storeOptions;
    TqString cookieName = "tq_auth";
    uint64_t sessionLifetimeMs = 604800000; // seven days
    uint32_t minPasswordLength = 8;
    bool cookieSecure = true;
    bool cookieHttpOnly = true;
    uint64_t verificationTokenLifetimeMs = 900000; // fifteen minutes
    uint64_t resetTokenLifetimeMs = 900000;        // fifteen minutes
    TqString mailFrom;
    TqString publicBaseUrl;
    TqHttpAuthMailTemplate verificationMail;
    TqHttpAuthMailTemplate resetMail;
    TqString cookieDomain;
    TqString allowedOrigin;
};
