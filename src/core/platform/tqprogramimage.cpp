/*
 * Finds the executable's loaded segments through dl_iterate_phdr and sorts them into page ranges
 * that are never written and ranges that are. It then asks the kernel, with
 * madvise(MADV_DONTNEED), to drop each never-written range that overlaps no written one. An
 * executable whose dynamic section asks for text relocations is left alone, because its code pages
 * are written at load.
 */
#include "core/platform/tqprogramimage.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

struct Range {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

struct ImageLayout {
    bool found = false;
    bool textRelocations = false;
    std::vector<Range> readOnly; // whole pages inside segments that are never written
    std::vector<Range> written;  // writable segments and the data made read-only after relocation
};

// Walks each PT_DYNAMIC table up to DT_NULL; either a DT_TEXTREL entry or the DF_TEXTREL bit in
// DT_FLAGS counts.
bool hasTextRelocations(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_DYNAMIC)
            continue;
        for (auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + header.p_vaddr);
             entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_TEXTREL)
                return true;
            if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL))
                return true;
        }
    }
    return false;
}

// The first object dl_iterate_phdr reports is the executable itself.
int collectExecutable(dl_phdr_info* info, std::size_t, void* data) {
    auto* layout = static_cast<ImageLayout*>(data);
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    layout->found = true;
    layout->textRelocations = hasTextRelocations(info);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
        const std::uintptr_t end = begin + header.p_memsz;
        // Written ranges are widened outward to page bounds and read-only ones narrowed inward:
        // with 4096-byte pages, a segment from 0x1234 to 0x5678 is written as 0x1000..0x6000 but
        // read-only only as 0x2000..0x5000.
        if (header.p_type == PT_GNU_RELRO || (header.p_type == PT_LOAD && (header.p_flags & PF_W))) {
            layout->written.push_back({begin & ~(page - 1), (end + page - 1) & ~(page - 1)});
        } else if (header.p_type == PT_LOAD) {
            // Only pages that lie wholly inside the segment: a page shared with a neighbour may
            // hold data that was written.
            const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
            const std::uintptr_t last = end & ~(page - 1);
            if (first < last)
                layout->readOnly.push_back({first, last});
        }
    }
    // Returning nonzero stops dl_iterate_phdr after this first object, so shared libraries are
    // never looked at.
    return 1;
}

ImageLayout executableLayout() {
    ImageLayout layout;
    ::dl_iterate_phdr(&collectExecutable, &layout);
    return layout;
}

} // namespace

std::size_t TqProgramImage::releaseReadOnlyPages() {
    const ImageLayout layout = executableLayout();
    if (!layout.found || layout.textRelocations)
        return 0;
    std::size_t released = 0;
    for (const Range& range : layout.readOnly) {
        bool overlaps = false;
        for (const Range& written : layout.written)
            overlaps = overlaps || (range.begin < written.end && written.begin < range.end);
        if (overlaps)
            continue;
        // A range the call refuses is skipped and adds nothing to the count.
        if (::madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_DONTNEED) == 0)
            released += range.end - range.begin;
    }
    return released;
}
