// A whole table file as found on disk: opening it and reading every record must stay inside the
// mapping whatever the bytes say, and a file that opens must be readable or refused cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/embeddeddb/tqembeddeddbtablehandle.h"

using namespace tqEmbeddedDbDetail;

namespace {

// Kept in a plain buffer so that the clean-up at exit never sees a destroyed string.
char rootBuffer[64];

void removeRoot() {
    const std::string root = rootBuffer;
    ::unlink((root + "/tables/L0-1.sst").c_str());
    ::rmdir((root + "/tables").c_str());
    ::rmdir(root.c_str());
}

std::string rootDir() {
    if (rootBuffer[0] == '\0') {
        char pattern[] = "/tmp/table_reader_fuzz-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        std::snprintf(rootBuffer, sizeof rootBuffer, "%s", pattern);
        if (::mkdir((std::string(rootBuffer) + "/tables").c_str(), 0755) != 0)
            std::abort();
        std::atexit(removeRoot);
    }
    return rootBuffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = rootDir() + "/tables/L0-1.sst";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);

    TableMeta_ meta;
    meta.fileName = "L0-1.sst";
    TableHandle_ handle;
    TqDbStatus status;
    if (!handle.open(TqString(rootDir()), meta, TqEmbeddedDbOptions(), nullptr, status)) {
        if (status.code != TqDbStatus::IoError && status.code != TqDbStatus::Corruption)
            std::abort();
        return 0;
    }
    TqList<TableRecord_> records;
    handle.iterateAll(records);
    for (const TableRecord_& r : records) {
        if (r.flags & TableRecord_::Deleted)
            continue;
        PrimaryRecord_ p;
        decodePrimaryPayload_(r.value.constData(), r.value.size(), p);
    }
    return 0;
}
