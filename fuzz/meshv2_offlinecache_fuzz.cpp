// libFuzzer target for the offline cache file's loader: any file content must load without a crash
// or undefined behaviour, and only assignments that verify come back. What a load gives saves, and
// from the first save on, saving and loading is a fixed point (the first save may still change
// numbers: the writer keeps six significant digits of a fraction).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "agent/mesh/orvexmeshofflinecache.h"
#include "core/types/tqjsondocument.h"

namespace {

std::string home;

void removeHome() {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

std::string text(const OrvexMeshOfflineCacheStore::Snapshot& snapshot) {
    std::string out;
    for (const auto& [hotspot, peers] : snapshot.peersByHotspot)
        out += hotspot.toStdString() + "=" + TqJsonDocument(peers).toJson().toStdString() + "\n";
    for (const auto& [hotspot, assignment] : snapshot.localAssignmentsByHotspot)
        out += hotspot.toStdString() + ":" + assignment.ip.toStdString() + "," + assignment.subnet.toStdString() + "," +
               assignment.gateway.toStdString() + "," + std::to_string(assignment.prefix) + "," +
               std::to_string(assignment.mtu) + "," + TqJsonDocument(assignment.offlineBundle).toJson().toStdString() +
               "\n";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every save syncs the file and its directory: on a memory file system that costs next to nothing.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "meshv2cachefuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    // Files that do not parse are the common case here; their warning would drown the fuzzer's output.
    ::setenv("TQ_LOGGING_RULES", "tq.agent.mesh.*=false", 1);
    std::atexit(removeHome);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const OrvexMeshOfflineCacheStore store("ORVEX", "OrvexVpnAgent");
    const std::string path = store.filePath().toStdString();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    const OrvexMeshOfflineCacheStore::Snapshot loaded = store.load();
    for (const auto& [hotspot, assignment] : loaded.localAssignmentsByHotspot) {
        if (!assignment.isValid())
            std::abort(); // only what verifies comes back
    }
    if (!store.save(loaded))
        std::abort();
    const OrvexMeshOfflineCacheStore::Snapshot again = store.load();
    if (!store.save(again) || text(store.load()) != text(again))
        std::abort();
    std::error_code ignored;
    std::filesystem::remove(path + ".corrupt", ignored);
    return 0;
}
