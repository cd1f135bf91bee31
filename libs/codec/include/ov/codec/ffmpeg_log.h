// FFmpeg's own messages (its libraries' and those of the encoders inside
// them, such as libx264's summary and settings) in the program's log instead
// of on standard error.
#pragma once

namespace ov::codec {

// From now on FFmpeg's messages are lines of the target
// "orvendal_codec::ffmpeg": its informational and verbose ones at debug, its
// own debug ones at trace, warnings at warn, errors at error. The filter
// decides as for any target. Programs call it once, after logging is set up.
void route_ffmpeg_log();

}  // namespace ov::codec
