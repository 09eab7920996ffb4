#pragma once
// Reading and writing control-pipe frames on a stream.

#include <string>

#include "base/error.h"
#include "base/task.h"
#include "platform/pipe.h"
#include "service/app_msg.h"

namespace zelmio::service {

// Reads one frame and decodes it. Errors: "early eof" when the stream ends
// inside a frame, a refusal of a length above 16 MiB (the body is not read),
// "recv msg,decode err:" + the fault.
base::Task<base::Result<AppMsg>> read_frame(platform::PipeStream& stream);

// Writes the length, then the body, each completely.
base::Task<base::VoidResult> write_frame(platform::PipeStream& stream, const AppMsg& msg);

}  // namespace zelmio::service
