#pragma once

// Entry types of directory listings (TqDir filters), used as TqFlagSet<EntryType>. Declared in
// the value layer because the variant registry names its flag set.
enum class EntryType : unsigned int { Files = 1, Directories = 2, Dirs = Directories };
