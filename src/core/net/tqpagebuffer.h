#pragma once

// A receive buffer of whole pages mapped on demand, for devices that read into one buffer sized for
// the largest datagram or packet they accept. The kernel backs a page only once a read writes into
// it, so a 64 KiB buffer that only ever takes packets of a tunnel's size keeps one page resident,
// where a zero-filled heap buffer keeps all sixteen. The contents are undefined until read into.
// Owned by one thread at a time; movable, not copyable.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <utility>

class TqPageBuffer {
public:
    TqPageBuffer() = default;
    explicit TqPageBuffer(std::size_t size) { reserve(size); }
    ~TqPageBuffer() { release_(); }
    TqPageBuffer(const TqPageBuffer&) = delete;
    TqPageBuffer& operator=(const TqPageBuffer&) = delete;
    TqPageBuffer(TqPageBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    TqPageBuffer& operator=(TqPageBuffer&& other) noexcept {
        if (this != &other) {
            release_();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    // Room for at least `size` bytes (the contents are not kept when it grows); std::bad_alloc when
    // the pages cannot be mapped, as an allocation would throw, with the old buffer kept.
    void reserve(std::size_t size) {
        if (size <= size_)
            return;
        const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        const std::size_t length = (size + page - 1) / page * page;
        void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        release_();
        data_ = static_cast<char*>(mapped);
        size_ = length;
    }

    char* data() { return data_; }
    const char* constData() const { return data_; }
    // The bytes usable, whole pages; 0 before the first reserve.
    std::size_t size() const { return size_; }

private:
    void release_() {
        if (data_)
            ::munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
};
