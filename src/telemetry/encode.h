// Observations on the wire to the aggregator agent.
//
// Binary message (all integers big-endian):
//   0  2  total message length, header included
//   2  2  number of observations n
//   4  8  host of the observations
//  12  4  second (Unix time) of the observations
//  16     n records: value (8, the double's IEEE-754 bits), type letter (1),
//         name length L (1), name (L)
// All observations of one message come from one sample, so the header's host
// and second hold for every record.
//
// Text protocol: one line per observation, "[host ]name value type" (the host
// only when it is not 0; a duration 't' in microseconds with the suffix "us").
//
// Pure functions over caller-owned buffers; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "telemetry/sample.h"

namespace qz::telemetry {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kRecordOverhead = 10;  // value, type, name length
inline constexpr std::size_t kMaxNameLen = 255;     // what the length byte holds
// Message capacities: one UDP datagram that needs no fragmentation anywhere,
// and one write on the unix stream.
inline constexpr std::size_t kPacketMessageSize = 508;
inline constexpr std::size_t kStreamMessageSize = 7735;
// Text datagrams are written once they hold more than this many bytes.
inline constexpr std::size_t kTextDatagramThreshold = 507;
inline constexpr std::size_t kTextBufferSize = 1016;

struct BinbufResult {
  std::size_t consumed = 0;  // observations taken from the front: packed or skipped
  std::size_t packed = 0;    // observations in the message; 0 means no message
  std::size_t skipped = 0;   // names over kMaxNameLen bytes, left out
  std::size_t length = 0;    // message bytes at the front of the buffer
};

// Packs a prefix of `obs` into `buf` (its size is the capacity C). Records
// are taken in order while the message stays within C; the first that does
// not fit ends the message. A name the length byte cannot hold is skipped
// (and counted in LongNamesSkipped) rather than written with a wrong length.
// consumed == 0 means not even the first observation fits an empty message.
BinbufResult encodeObservationsBinbuf(std::span<const Observation> obs, std::span<std::uint8_t> buf);

// Observations left out of binary messages for their over-long names, over
// the life of the process.
std::uint64_t LongNamesSkipped();

// Appends the observation's text line, without a line break, to `out`.
// A type letter other than c, d, g, t is a programming error: core::Panic.
void encodeObservation(const Observation& o, std::string& out);

// The value's shortest decimal text that reads back as the same double,
// never with an exponent ("2", "0.5", "1500000").
void appendDecimal(double v, std::string& out);

// "agents.<agentMetricName>.metrics_sent.count".
std::string MetricsSentName(const std::string& agentMetricName);

// Readies a sample for sending: false for a sample without points (it is
// skipped); otherwise, unless agentMetricName is empty, adds the count of
// points it had as the metrics-sent specimen (type 'c').
bool AddMetricsSent(Sample& s, const std::string& agentMetricName);

// The sample's points as observations, in the map's order, into `out`
// (cleared first; its storage is reused).
void SampleObservations(const Sample& s, std::vector<Observation>& out);

}  // namespace qz::telemetry
