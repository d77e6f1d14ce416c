// Joins the picture-trace files of the processes of a session (see
// PictureTrace.h) into where the time went: for each pair of consecutive
// stages a picture was marked at, how long it took (p50, p95), and of the
// pictures captured, how many were never presented and the stage each was
// last seen at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/PictureTrace.h"

namespace kelvaron {

struct PictureTraceRow {
  PictureStage from = PictureStage::Captured;
  PictureStage to = PictureStage::Captured;
  size_t pictures = 0;
  double p50_ms = 0;
  double p95_ms = 0;
};

struct PictureTraceTable {
  // The pairs in road order, then the whole road (captured to presented).
  std::vector<PictureTraceRow> rows;
  PictureTraceRow whole;
  size_t captured = 0;
  size_t presented = 0;
  size_t dropped_at[kPictureStages] = {};  // by the last stage seen
};

// Counts the pictures captured within [from, to] on the performance counter
// (both 0: all of them). False, with the reason in `error`, when a file
// cannot be read or is not a trace, or when the files disagree on the
// counter's frequency.
bool build_picture_table(const std::vector<std::wstring>& files, int64_t from, int64_t to, PictureTraceTable* out,
                         std::string* error);

// The table as lines of text, each beginning with `prefix`.
std::string format_picture_table(const PictureTraceTable& table, const std::string& prefix);

}  // namespace kelvaron
