#pragma once

// The texts of the traffic tooltip on the status dot and the stage text: a
// run's figures in words, numbers with thousands separators and byte counts
// in decimal units. Pure functions; the wording is English throughout, so the
// separators are too, whatever the desktop's locale.

#include "engine/data_path/traffic_counters.hpp"

#include <QString>

#include <cstdint>

namespace qm {

// The noun for a count, in English: `one` for exactly 1, `many` for every
// other count, 0 included ("1 datagram", "0 datagrams"). Every count the
// window words takes its noun from here.
QString count_noun(std::uint64_t n, const char* one, const char* many);

// 1204 -> "1,204".
QString grouped(std::uint64_t n);

// Decimal units with one digit after the point: 999 -> "999 B",
// 77100 -> "77.1 KB", 1500000 -> "1.5 MB".
QString byte_size(std::uint64_t bytes);

// The figures, one line each: both directions, the sessions, the dropped
// datagrams with their reasons, and the local service's refusals when any.
QString traffic_text(const TrafficFigures& figures);

// The warning line while the local service refuses datagrams:
// "Local server 127.0.0.1:53640 is not answering (since 10:41:07)".
QString not_answering_text(const QString& local_address, const QString& since);

// After a run: its figures under a heading, so they are not taken for live ones.
QString last_run_text(const TrafficFigures& figures);

}  // namespace qm
