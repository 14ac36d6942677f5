#pragma once

#include "core/types/tqbytearray.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct iovec;

// Segmentation offload for a TUN device whose packets carry a virtio-net header: the kernel hands
// over TCP super-packets of up to 64 KiB (one read instead of dozens) with their checksum left to
// complete, and takes a run of one flow's segments written as one such packet (one write and one
// pass through the receiving stack instead of dozens). Plain functions and a batch over buffers, so
// the device stays a thin owner of the descriptor and the cases can be checked without one.
namespace tq::net::tunoffload {

// struct virtio_net_hdr: flags, gso_type, hdr_len, gso_size, csum_start, csum_offset.
constexpr std::size_t kVnetHeaderSize = 10;
// The largest IPv4 packet: a super-packet either way is at most this long.
constexpr std::size_t kMaxPacket = 65535;

// Why a frame read from the device was refused; None when it was taken.
enum class SplitError {
    None,
    ShortFrame,         // shorter than the header, or no packet after it
    BadChecksumOffsets, // the checksum to complete lies outside the packet
    NotIpv4Tcp,         // a TCP super-packet whose packet is not an unfragmented IPv4 TCP one
    BadLengths,         // header lengths that do not fit the packet
    ZeroSegmentSize,
    UnknownGsoType,
};
const char* splitErrorText(SplitError error);

// The packets one frame read from the device carries, appended to `out`: the packet itself, its
// checksum completed when the header leaves it partial, or a TCP super-packet's segments of at most
// gso_size payload bytes, each with its own IP total length, id, header checksum, sequence number,
// flags and full TCP checksum. `frame` (header and packet, `size` bytes) is used as scratch space.
// A malformed frame appends nothing.
SplitError splitFrame(unsigned char* frame, std::size_t size, std::vector<TqByteArray>& out);

// The ones'-complement sum of `size` bytes added to `sum`, in the machine's byte order (RFC 1071):
// fold it with foldChecksum and store the result's bytes as they lie in memory.
std::uint64_t checksumAdd(const unsigned char* data, std::size_t size, std::uint64_t sum);
std::uint16_t foldChecksum(std::uint64_t sum);

// Packets waiting to be written, and the merging of a flow's consecutive TCP segments into super-
// packets when they are written. A segment is merged only when it is an IPv4 TCP segment with valid
// checksums, no IP options or fragmentation, flags ACK alone (PSH allowed on a run's last one), and
// it continues its flow's run exactly: same addresses, ports, TOS, TTL, TCP header with identical
// options, acknowledgement and window, the next sequence number, and every earlier segment of the
// run as long as the first. Anything else is written alone. The order within a flow never changes;
// different flows are written as their runs end. Owned by one thread at a time; the slots keep
// their memory between flushes, so a steady stream allocates nothing.
class WriteBatch {
public:
    static constexpr std::size_t kCapacity = 64;
    // One write of `count` pieces; true when the kernel took all of it.
    using Writer = std::function<bool(const iovec* pieces, int count)>;

    // Copies the packet into the batch; false when the batch is full or the packet empty or larger
    // than kMaxPacket (nothing is kept then).
    bool add(const char* data, std::size_t size);
    std::size_t size() const { return count_; }
    bool isEmpty() const { return count_ == 0; }
    bool isFull() const { return count_ == kCapacity; }
    void clear() { count_ = 0; }
    // Writes every waiting packet and empties the batch. With `vnetHeader` each write starts with a
    // virtio-net header and runs are merged; without it every packet is written as it is. Returns
    // how many of the packets were taken by the writer.
    std::size_t flush(bool vnetHeader, const Writer& writer);

private:
    enum class Kind : std::uint8_t { Mergeable, TcpOfFlow, OtherFlow, Unknown };
    struct Slot {
        std::vector<unsigned char> bytes;
        std::size_t size = 0;
        Kind kind = Kind::Unknown;
        // The flow, for Mergeable and TcpOfFlow: source and destination address, the two ports.
        std::uint64_t addresses = 0;
        std::uint32_t ports = 0;
        std::uint32_t sequence = 0;
        std::size_t headerLength = 0;
        std::size_t payload = 0;
        bool push = false;
        std::size_t next = 0; // the following slot of the same run
    };
    struct Run {
        std::size_t first = 0;
        std::size_t last = 0;
        std::size_t count = 0;
        std::size_t length = 0; // of the merged packet
        std::uint32_t nextSequence = 0;
    };

    void classify_(Slot& slot) const;
    bool continues_(const Run& run, const Slot& slot) const;
    std::size_t writeRun_(const Run& run, const Writer& writer);
    std::size_t writeSingle_(const Slot& slot, bool vnetHeader, const Writer& writer) const;
    // Writes and forgets the open run at `index` of runs_.
    std::size_t endRun_(std::size_t index, const Writer& writer);

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::vector<Run> runs_; // open runs, oldest first
    std::vector<iovec> pieces_;
};

} // namespace tq::net::tunoffload
