#pragma once

#include <cstdint>
#include <string>

// Existence, kind, size and absolute path of a path, and its slash form. Stateless; one process-wide
// instance (tqFileInfoPlatform()), usable from any thread. Symbolic links are followed.
class TqFileInfoPlatform {
public:
    virtual ~TqFileInfoPlatform() = default;

    virtual bool exists(const std::string& path) const = 0;
    virtual bool isFile(const std::string& path) const = 0;
    virtual bool isDir(const std::string& path) const = 0;
    // The resolved path (".", ".." and links resolved); every component must exist, else the path
    // comes back unchanged.
    virtual std::string absoluteFilePath(const std::string& path) const = 0;
    // 0 when the path cannot be examined, which cannot be told from an empty file.
    virtual std::int64_t size(const std::string& path) const = 0;
    // Turns every backslash into "/", in place.
    virtual void normalizePath(std::string& path) const = 0;
};

class TqPosixFileInfoPlatform : public TqFileInfoPlatform {
public:
    ~TqPosixFileInfoPlatform() override {}
    bool exists(const std::string& path) const override;
    bool isFile(const std::string& path) const override;
    bool isDir(const std::string& path) const override;
    std::string absoluteFilePath(const std::string& path) const override;
    std::int64_t size(const std::string& path) const override;
    void normalizePath(std::string& path) const override;
};

// The process-wide file-information backend; never null.
TqFileInfoPlatform* tqFileInfoPlatform();
