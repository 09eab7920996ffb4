#pragma once
// How the control pipe's instance is made, kept apart so that tests can
// check it: full access for LocalSystem and the built-in Administrators
// group, nothing for anyone else, and no inherited entries ("P") that could
// widen it.

#include <cstdint>

namespace zelmio::platform::win {

inline constexpr const wchar_t* kPipeSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, and FILE_FLAG_FIRST_PIPE_INSTANCE
// so that a name another process already serves is refused rather than joined.
inline constexpr std::uint32_t kPipeOpenMode = 0x00000003u | 0x40000000u | 0x00080000u;
// Byte stream, byte reads, waiting mode, remote clients refused.
inline constexpr std::uint32_t kPipeMode = 0x00000000u | 0x00000000u | 0x00000000u | 0x00000008u;
inline constexpr std::uint32_t kPipeInstances = 1;
inline constexpr std::uint32_t kPipeBufferSize = 65536;

}  // namespace zelmio::platform::win
