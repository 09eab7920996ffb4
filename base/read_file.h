#pragma once
// Whole small files (settings, certificate bundles) read into memory with
// the C library alone: the iostreams machinery would bring the C++ locale
// up for a few kilobytes of text, a cost the idle service carries for good.

#include <string>

#include "base/error.h"

namespace zelmio::base {

// The file's bytes as they are; an error with the system's reason when it
// cannot be opened or read.
[[nodiscard]] Result<std::string> read_file(const std::string& path);

}  // namespace zelmio::base
