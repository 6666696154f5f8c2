// Reading the aggregator protocols back: for the receiver tool and for tests.
//
// Every function takes a view of received bytes, reads nothing outside it and
// reports malformed input as an error value. A unix stream carries binary
// messages back to back; a UDP datagram holds one binary message or text
// lines. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "telemetry/sample.h"

namespace qz::telemetry {

// Decodes the binary message at the front of `in`, appending its
// observations to `out`. Returns the message's length, or 0 when `in` holds
// less than the whole message (nothing is appended then). A length below the
// header, records that overrun the message or bytes left after the n-th
// record are errors.
core::Result<std::size_t> DecodeMessage(std::span<const std::uint8_t> in, std::vector<Observation>& out);

// One text line "[host ]name value type"; a duration "t" carries its value in
// microseconds with the suffix "us" and comes back in nanoseconds.
core::Result<Observation> DecodeTextLine(std::string_view line);

// A whole datagram: one binary message when its first two bytes give the
// datagram's length, text lines otherwise (empty lines are ignored, so an
// empty datagram holds nothing). On an error `out` keeps what was appended
// before it.
core::Status DecodeDatagram(std::span<const std::uint8_t> in, std::vector<Observation>& out);

}  // namespace qz::telemetry
