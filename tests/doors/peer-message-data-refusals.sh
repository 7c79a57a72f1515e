#!/usr/bin/env bash
# The door for a peer's dot-stuffed message data, as a type: the message
# file writer's append of such data (TMessageFileWriter::AppendReceived)
# takes only a TDotTerminatedPiece, which only the one reader of such data
# (TDotTerminatedReader, which ends the data at its first terminator)
# makes. Every bypass below is compiled against the project's own headers
# and the compiler must refuse each: raw received bytes, a text, a piece
# made by hand (from text, braces, a copy of nothing). A control that reads
# through the reader and writes through the writer must compile, so a broken
# include path cannot pass for a refusal. One source holds the control and
# the bypasses, each in a namespace of its own: one compile; each bypass's
# lines must hold an error, the control's lines none.
set -u
. "$(dirname "$0")/lib/compile-refusals.sh"
refusals_start "$1"
cat >"$src" <<'HEAD'
#include <string>
#include <string_view>
#include "core/MessageFileWriter.h"
#include "foundation/DotTerminatedReader.h"
HEAD

control <<'GOOD'
namespace control {
bool Control(TMessageFileWriter& out, TDotTerminatedReader& reader, const char* received, size_t size) {
  const TDotTerminatedPiece piece = reader.Take(received, size);
  const TDotTerminatedPiece kept = piece;
  return out.AppendReceived(kept) && reader.Ended();
}
}  // namespace control
GOOD

refused "received bytes written as they came" '
bool F(TMessageFileWriter& out, const char* received, size_t size) { return out.AppendReceived(received, size); }'
refused "a received text written" '
bool F(TMessageFileWriter& out, const std::string& received) { return out.AppendReceived(received); }'
refused "a piece made from text" '
bool F(TMessageFileWriter& out, std::string_view received) { return out.AppendReceived(TDotTerminatedPiece(received)); }'
refused "a piece made by braces" '
bool F(TMessageFileWriter& out, std::string_view received) { return out.AppendReceived(TDotTerminatedPiece{received}); }'
refused "a piece made of nothing" '
bool F(TMessageFileWriter& out) { TDotTerminatedPiece piece; return out.AppendReceived(piece); }'
refused "a string view taken as a piece" '
bool F(TMessageFileWriter& out, std::string_view received) { return out.AppendReceived({received}); }'

refusals_finish 'TDotTerminatedPiece|AppendReceived'
