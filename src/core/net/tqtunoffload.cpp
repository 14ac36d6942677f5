#include "core/net/tqtunoffload.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

namespace tq::net::tunoffload {

namespace {

constexpr std::uint8_t kNeedsChecksum = 1; // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV4 = 1;
constexpr std::uint8_t kGsoEcn = 0x80;

constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPush = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpCwr = 0x80;

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kTcpHeader = 20;
constexpr std::size_t kTcpChecksumOffset = 16;
// Open runs at once: flows interleaved in one batch beyond this end the oldest run early.
constexpr std::size_t kMaxOpenRuns = 8;

std::uint16_t get16(const unsigned char* p) {
    return std::uint16_t(p[0] << 8 | p[1]);
}

std::uint32_t get32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void put16(unsigned char* p, std::uint16_t value) {
    p[0] = std::uint8_t(value >> 8);
    p[1] = std::uint8_t(value);
}

void put32(unsigned char* p, std::uint32_t value) {
    p[0] = std::uint8_t(value >> 24);
    p[1] = std::uint8_t(value >> 16);
    p[2] = std::uint8_t(value >> 8);
    p[3] = std::uint8_t(value);
}

// The virtio header's fields are in the machine's byte order (the device is never switched to
// another one).
std::uint16_t getNative16(const unsigned char* p) {
    std::uint16_t value = 0;
    std::memcpy(&value, p, sizeof value);
    return value;
}

void putNative16(unsigned char* p, std::uint16_t value) {
    std::memcpy(p, &value, sizeof value);
}

// A folded sum in the machine's order, stored as it lies in memory, is the checksum's network form.
void storeSum(unsigned char* p, std::uint16_t value) {
    std::memcpy(p, &value, sizeof value);
}

// The pseudo-header of an IPv4 TCP segment of `tcpLength` bytes (header and payload).
std::uint64_t pseudoHeaderSum(const unsigned char* ip, std::size_t tcpLength) {
    const unsigned char tail[4] = {0, 6, std::uint8_t(tcpLength >> 8), std::uint8_t(tcpLength)};
    return checksumAdd(tail, sizeof tail, checksumAdd(ip + 12, 8, 0));
}

void setIpv4HeaderChecksum(unsigned char* ip, std::size_t headerLength) {
    ip[10] = 0;
    ip[11] = 0;
    storeSum(ip + 10, std::uint16_t(~foldChecksum(checksumAdd(ip, headerLength, 0))));
}

// The full TCP checksum of the segment after the IPv4 header at `ip`.
void setTcpChecksum(unsigned char* ip, std::size_t ipHeaderLength, std::size_t tcpLength) {
    unsigned char* tcp = ip + ipHeaderLength;
    tcp[kTcpChecksumOffset] = 0;
    tcp[kTcpChecksumOffset + 1] = 0;
    const std::uint64_t sum = checksumAdd(tcp, tcpLength, pseudoHeaderSum(ip, tcpLength));
    storeSum(tcp + kTcpChecksumOffset, std::uint16_t(~foldChecksum(sum)));
}

const unsigned char kZeroHeader[kVnetHeaderSize] = {};

} // namespace

std::uint64_t checksumAdd(const unsigned char* data, std::size_t size, std::uint64_t sum) {
    // 32-bit words into a 64-bit sum: no carry is lost for any packet size, and the compiler can
    // widen the loop into vector adds.
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        sum += word;
    }
    if (i < size) {
        std::uint32_t word = 0;
        std::memcpy(&word, data + i, size - i);
        sum += word;
    }
    return sum;
}

std::uint16_t foldChecksum(std::uint64_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return std::uint16_t(sum);
}

const char* splitErrorText(SplitError error) {
    switch (error) {
    case SplitError::None:
        return "none";
    case SplitError::ShortFrame:
        return "short frame";
    case SplitError::BadChecksumOffsets:
        return "checksum offsets out of range";
    case SplitError::NotIpv4Tcp:
        return "segmentation of a packet that is not unfragmented IPv4 TCP";
    case SplitError::BadLengths:
        return "header lengths do not fit the packet";
    case SplitError::ZeroSegmentSize:
        return "segment size 0";
    case SplitError::UnknownGsoType:
        return "unknown segmentation type";
    }
    return "unknown";
}

SplitError splitFrame(unsigned char* frame, std::size_t size, std::vector<TqByteArray>& out) {
    if (size <= kVnetHeaderSize)
        return SplitError::ShortFrame;
    const std::uint8_t flags = frame[0];
    const std::uint8_t gsoType = frame[1];
    const std::size_t gsoSize = getNative16(frame + 4);
    const std::size_t checksumStart = getNative16(frame + 6);
    const std::size_t checksumOffset = getNative16(frame + 8);
    unsigned char* packet = frame + kVnetHeaderSize;
    const std::size_t length = size - kVnetHeaderSize;

    if (gsoType == kGsoNone) {
        if (flags & kNeedsChecksum) {
            if (checksumStart >= length || checksumOffset + 2 > length - checksumStart)
                return SplitError::BadChecksumOffsets;
            // The field holds the pseudo-header's sum: folding the rest in completes it.
            unsigned char* field = packet + checksumStart + checksumOffset;
            std::uint16_t sum =
                std::uint16_t(~foldChecksum(checksumAdd(packet + checksumStart, length - checksumStart, 0)));
            // 0 would mean "no checksum" to UDP; the other zero of ones' complement says the same.
            if (sum == 0)
                sum = 0xffff;
            storeSum(field, sum);
        }
        out.emplace_back(reinterpret_cast<const char*>(packet), length);
        return SplitError::None;
    }
    if ((gsoType & ~kGsoEcn) != kGsoTcpV4)
        return SplitError::UnknownGsoType;
    if (gsoSize == 0)
        return SplitError::ZeroSegmentSize;
    if (length < kIpv4Header || (packet[0] >> 4) != 4 || packet[9] != 6 || (get16(packet + 6) & 0x3fff) != 0)
        return SplitError::NotIpv4Tcp;
    const std::size_t ipHeaderLength = std::size_t(packet[0] & 0x0f) * 4;
    if (ipHeaderLength < kIpv4Header || ipHeaderLength + kTcpHeader > length)
        return SplitError::BadLengths;
    const std::size_t tcpHeaderLength = std::size_t(packet[ipHeaderLength + 12] >> 4) * 4;
    const std::size_t headers = ipHeaderLength + tcpHeaderLength;
    // The header's hdr_len is not used: the kernel may give the length of its linear part there.
    if (tcpHeaderLength < kTcpHeader || headers >= length)
        return SplitError::BadLengths;
    if ((flags & kNeedsChecksum) && (checksumStart != ipHeaderLength || checksumOffset != kTcpChecksumOffset))
        return SplitError::BadChecksumOffsets;

    unsigned char saved[60 + 60];
    std::memcpy(saved, packet, headers);
    const std::uint16_t id = get16(saved + 4);
    const std::uint32_t sequence = get32(saved + ipHeaderLength + 4);
    const std::uint8_t tcpFlags = saved[ipHeaderLength + 13];
    const std::size_t payload = length - headers;
    const std::size_t count = (payload + gsoSize - 1) / gsoSize;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * gsoSize;
        const std::size_t segment = std::min(gsoSize, payload - offset);
        // Each segment's headers go right before its payload, over bytes of the segment before,
        // which has been copied out already: checksums and the copy then run over one span.
        unsigned char* p = packet + offset;
        if (i > 0)
            std::memcpy(p, saved, headers);
        put16(p + 2, std::uint16_t(headers + segment));
        put16(p + 4, std::uint16_t(id + i));
        setIpv4HeaderChecksum(p, ipHeaderLength);
        unsigned char* tcp = p + ipHeaderLength;
        put32(tcp + 4, sequence + std::uint32_t(offset));
        std::uint8_t segmentFlags = tcpFlags;
        if (i + 1 < count)
            segmentFlags &= std::uint8_t(~(kTcpFin | kTcpPush));
        if (i > 0)
            segmentFlags &= std::uint8_t(~kTcpCwr);
        tcp[13] = segmentFlags;
        setTcpChecksum(p, ipHeaderLength, tcpHeaderLength + segment);
        out.emplace_back(reinterpret_cast<const char*>(p), headers + segment);
    }
    return SplitError::None;
}

// ---- Writing ----

bool WriteBatch::add(const char* data, std::size_t size) {
    if (isFull() || data == nullptr || size == 0 || size > kMaxPacket)
        return false;
    if (slots_.size() <= count_)
        slots_.emplace_back();
    Slot& slot = slots_[count_];
    slot.bytes.assign(reinterpret_cast<const unsigned char*>(data),
                      reinterpret_cast<const unsigned char*>(data) + size);
    slot.size = size;
    ++count_;
    return true;
}

void WriteBatch::classify_(Slot& slot) const {
    const unsigned char* p = slot.bytes.data();
    const std::size_t n = slot.size;
    slot.kind = Kind::OtherFlow;
    slot.next = 0;
    if (n < kIpv4Header || (p[0] >> 4) != 4 || p[9] != 6)
        return; // not IPv4 TCP: a flow of its own, whatever it is
    const std::size_t ipHeaderLength = std::size_t(p[0] & 0x0f) * 4;
    if ((get16(p + 6) & 0x3fff) != 0 || ipHeaderLength < kIpv4Header || ipHeaderLength + kTcpHeader > n) {
        // A fragment or a cut segment of some TCP flow that cannot be named.
        slot.kind = Kind::Unknown;
        return;
    }
    slot.kind = Kind::TcpOfFlow;
    slot.addresses = std::uint64_t(get32(p + 12)) << 32 | get32(p + 16);
    slot.ports = get32(p + ipHeaderLength);

    const unsigned char* tcp = p + ipHeaderLength;
    const std::size_t tcpHeaderLength = std::size_t(tcp[12] >> 4) * 4;
    const std::uint8_t flags = tcp[13];
    if (ipHeaderLength != kIpv4Header || get16(p + 2) != n || tcpHeaderLength < kTcpHeader ||
        kIpv4Header + tcpHeaderLength >= n || (flags != kTcpAck && flags != (kTcpAck | kTcpPush)))
        return;
    // Merged, the kernel trusts the checksum it is told is partial: only segments that carry valid
    // ones are merged, a bad one goes alone and is dropped as it would be anyway.
    if (foldChecksum(checksumAdd(p, kIpv4Header, 0)) != 0xffff)
        return;
    if (foldChecksum(checksumAdd(tcp, n - kIpv4Header, pseudoHeaderSum(p, n - kIpv4Header))) != 0xffff)
        return;
    slot.kind = Kind::Mergeable;
    slot.sequence = get32(tcp + 4);
    slot.headerLength = kIpv4Header + tcpHeaderLength;
    slot.payload = n - slot.headerLength;
    slot.push = (flags & kTcpPush) != 0;
}

bool WriteBatch::continues_(const Run& run, const Slot& slot) const {
    const Slot& first = slots_[run.first];
    const Slot& last = slots_[run.last];
    if (slot.headerLength != first.headerLength || last.push || last.payload != first.payload ||
        slot.payload > first.payload || slot.sequence != run.nextSequence || run.length + slot.payload > kMaxPacket)
        return false;
    const unsigned char* a = first.bytes.data();
    const unsigned char* b = slot.bytes.data();
    // TOS; flags and fragment offset, TTL (the protocol too); acknowledgement, data offset; window,
    // checksum skipped, urgent pointer and options.
    return a[1] == b[1] && std::memcmp(a + 6, b + 6, 4) == 0 && std::memcmp(a + 28, b + 28, 5) == 0 &&
           std::memcmp(a + 34, b + 34, 2) == 0 && std::memcmp(a + 38, b + 38, first.headerLength - 38) == 0;
}

std::size_t WriteBatch::writeSingle_(const Slot& slot, bool vnetHeader, const Writer& writer) const {
    iovec pieces[2];
    int count = 0;
    if (vnetHeader)
        pieces[count++] = iovec{const_cast<unsigned char*>(kZeroHeader), kVnetHeaderSize};
    pieces[count++] = iovec{const_cast<unsigned char*>(slot.bytes.data()), slot.size};
    return writer(pieces, count) ? 1 : 0;
}

std::size_t WriteBatch::writeRun_(const Run& run, const Writer& writer) {
    Slot& first = slots_[run.first];
    if (run.count == 1)
        return writeSingle_(first, true, writer);
    unsigned char* p = first.bytes.data();
    put16(p + 2, std::uint16_t(run.length));
    setIpv4HeaderChecksum(p, kIpv4Header);
    unsigned char* tcp = p + kIpv4Header;
    if (slots_[run.last].push)
        tcp[13] |= kTcpPush;
    // The pseudo-header's sum alone, for the kernel to complete over the merged segment.
    storeSum(tcp + kTcpChecksumOffset, foldChecksum(pseudoHeaderSum(p, run.length - kIpv4Header)));

    unsigned char header[kVnetHeaderSize];
    header[0] = kNeedsChecksum;
    header[1] = kGsoTcpV4;
    putNative16(header + 2, std::uint16_t(first.headerLength));
    putNative16(header + 4, std::uint16_t(first.payload));
    putNative16(header + 6, std::uint16_t(kIpv4Header));
    putNative16(header + 8, std::uint16_t(kTcpChecksumOffset));
    pieces_.clear();
    pieces_.push_back(iovec{header, kVnetHeaderSize});
    pieces_.push_back(iovec{p, first.size});
    for (std::size_t i = first.next, n = 1; n < run.count; i = slots_[i].next, ++n)
        pieces_.push_back(iovec{slots_[i].bytes.data() + slots_[i].headerLength, slots_[i].payload});
    return writer(pieces_.data(), int(pieces_.size())) ? run.count : 0;
}

std::size_t WriteBatch::endRun_(std::size_t index, const Writer& writer) {
    const std::size_t taken = writeRun_(runs_[index], writer);
    runs_.erase(runs_.begin() + std::ptrdiff_t(index));
    return taken;
}

std::size_t WriteBatch::flush(bool vnetHeader, const Writer& writer) {
    std::size_t taken = 0;
    if (!vnetHeader) {
        for (std::size_t i = 0; i < count_; ++i)
            taken += writeSingle_(slots_[i], false, writer);
        count_ = 0;
        return taken;
    }
    if (pieces_.capacity() < kCapacity + 1)
        pieces_.reserve(kCapacity + 1);
    if (runs_.capacity() < kMaxOpenRuns)
        runs_.reserve(kMaxOpenRuns);
    runs_.clear();
    const auto runOf = [this](const Slot& slot) -> std::ptrdiff_t {
        for (std::size_t r = 0; r < runs_.size(); ++r) {
            const Slot& first = slots_[runs_[r].first];
            if (first.addresses == slot.addresses && first.ports == slot.ports)
                return std::ptrdiff_t(r);
        }
        return -1;
    };
    for (std::size_t i = 0; i < count_; ++i) {
        Slot& slot = slots_[i];
        classify_(slot);
        switch (slot.kind) {
        case Kind::Mergeable: {
            const std::ptrdiff_t r = runOf(slot);
            if (r >= 0 && continues_(runs_[std::size_t(r)], slot)) {
                Run& run = runs_[std::size_t(r)];
                slots_[run.last].next = i;
                run.last = i;
                ++run.count;
                run.length += slot.payload;
                run.nextSequence += std::uint32_t(slot.payload);
                // A pushed or short segment is the last a run can take.
                if (slot.push || slot.payload < slots_[run.first].payload)
                    taken += endRun_(std::size_t(r), writer);
                break;
            }
            if (r >= 0)
                taken += endRun_(std::size_t(r), writer);
            if (slot.push) {
                taken += writeSingle_(slot, true, writer);
                break;
            }
            if (runs_.size() == kMaxOpenRuns)
                taken += endRun_(0, writer);
            runs_.push_back(Run{i, i, 1, slot.size, slot.sequence + std::uint32_t(slot.payload)});
            break;
        }
        case Kind::TcpOfFlow: {
            const std::ptrdiff_t r = runOf(slot);
            if (r >= 0)
                taken += endRun_(std::size_t(r), writer);
            taken += writeSingle_(slot, true, writer);
            break;
        }
        case Kind::OtherFlow:
            taken += writeSingle_(slot, true, writer);
            break;
        case Kind::Unknown:
            while (!runs_.empty())
                taken += endRun_(0, writer);
            taken += writeSingle_(slot, true, writer);
            break;
        }
    }
    while (!runs_.empty())
        taken += endRun_(0, writer);
    count_ = 0;
    return taken;
}

} // namespace tq::net::tunoffload
