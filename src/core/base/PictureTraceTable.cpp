/*
 * Merges the marks of every listed trace file into one map keyed by picture, then walks each
 * captured picture's stages in order and collects the time between neighbouring marks. Percentiles
 * of those times become the table's rows, which a separate formatter prints. Marks from different
 * processes meet only through the picture key, and their times can be subtracted only because all
 * files must state the same counter frequency.
 */
#include "core/base/PictureTraceTable.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <unordered_map>

#include "core/base/Text.h"

namespace kelvaron {

namespace {

using Marks = std::array<int64_t, kPictureStages>;  // 0: not marked

// Nearest-rank percentile: share times count, rounded up by the added 0.999999. Ten values give
// rank 5 for 0.5 and, from 10.499999, rank 10 for 0.95. The clamp keeps rank - 1 a valid index,
// and sorting works on a copy, so the caller's order stays.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(share * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

// Adds one file's marks to the shared map. A frequency of 0 means no file has set it yet; the
// first good header does, and later files must match it.
bool read_file(const std::wstring& path, int64_t* frequency, std::unordered_map<uint64_t, Marks>* marks,
               std::string* error) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) {
    *error = "cannot read " + wide_to_utf8(path);
    return false;
  }
  char line[256];
  long long freq = 0;
  const bool header = fgets(line, sizeof line, file) && sscanf(line, "picture-trace %lld", &freq) == 1 && freq > 0;
  if (!header || (*frequency != 0 && *frequency != freq)) {
    fclose(file);
    *error = header ? "the traces were taken on different clocks" : "not a picture trace: " + wide_to_utf8(path);
    return false;
  }
  *frequency = freq;
  while (fgets(line, sizeof line, file)) {
    unsigned long long key = 0;
    unsigned stage = 0;
    long long at = 0;
    // A process ended from outside may leave half a line at the end.
    if (!std::strchr(line, '\n')) continue;
    // "m 1f 7 500" marks picture 0x1f at stage 7, Decoded. The stage is checked before it indexes
    // the array, and a time of 0 is refused because 0 stands for not marked.
    if (sscanf(line, "m %llx %u %lld", &key, &stage, &at) != 3 || stage >= kPictureStages || at == 0) continue;
    // A key met for the first time gets an array of zeros, so all its stages start as not marked.
    int64_t& slot = (*marks)[key][stage];
    // A key seen twice (the same bytes sent again) keeps its earliest marks.
    if (slot == 0 || at < slot) slot = at;
  }
  fclose(file);
  return true;
}

}  // namespace

bool build_picture_table(const std::vector<std::wstring>& files, int64_t from, int64_t to, PictureTraceTable* out,
                         std::string* error) {
  *out = PictureTraceTable{};
  int64_t frequency = 0;
  std::unordered_map<uint64_t, Marks> marks;
  for (const std::wstring& file : files)
    if (!read_file(file, &frequency, &marks, error)) return false;
  // Still 0 only when the list of files was empty: that is a success with an empty table.
  if (frequency == 0) return true;
  const double ms = 1000.0 / static_cast<double>(frequency);

  // Indexed by the earlier and the later stage; only cells with the first index below the second
  // are ever filled.
  std::vector<double> spans[kPictureStages][kPictureStages];
  std::vector<double> whole;
  const size_t captured = static_cast<size_t>(PictureStage::Captured);
  const size_t presented = static_cast<size_t>(PictureStage::Presented);
  for (const auto& [key, m] : marks) {
    const int64_t start = m[captured];
    // Without a capture mark there is no start to measure from, so such a picture counts nowhere.
    if (start == 0 || ((from != 0 || to != 0) && (start < from || start > to))) continue;
    ++out->captured;
    size_t last = captured;
    // Stages without a mark are bridged: a picture marked only at Captured, Encoded and Queued
    // adds one time to Captured-Encoded and one to Encoded-Queued.
    for (size_t s = captured + 1; s < kPictureStages; ++s) {
      if (m[s] == 0) continue;
      spans[last][s].push_back(static_cast<double>(m[s] - m[last]) * ms);
      last = s;
    }
    if (m[presented] != 0) {
      ++out->presented;
      whole.push_back(static_cast<double>(m[presented] - start) * ms);
    } else {
      // Each captured picture lands either here or in presented, so these counts add up to
      // captured minus presented.
      ++out->dropped_at[last];
    }
  }
  for (size_t a = 0; a < kPictureStages; ++a) {
    for (size_t b = a + 1; b < kPictureStages; ++b) {
      if (spans[a][b].empty()) continue;
      PictureTraceRow row;
      row.from = static_cast<PictureStage>(a);
      row.to = static_cast<PictureStage>(b);
      row.pictures = spans[a][b].size();
      row.p50_ms = percentile(spans[a][b], 0.5);
      row.p95_ms = percentile(spans[a][b], 0.95);
      out->rows.push_back(row);
    }
  }
  // Road order: by the stage a pair ends at, then by where it starts.
  std::sort(out->rows.begin(), out->rows.end(), [](const PictureTraceRow& x, const PictureTraceRow& y) {
    return x.to != y.to ? x.to < y.to : x.from < y.from;
  });
  out->whole.from = PictureStage::Captured;
  out->whole.to = PictureStage::Presented;
  out->whole.pictures = whole.size();
  out->whole.p50_ms = percentile(whole, 0.5);
  out->whole.p95_ms = percentile(whole, 0.95);
  return true;
}

std::string format_picture_table(const PictureTraceTable& t, const std::string& prefix) {
  std::ostringstream text;
  char line[256];
  snprintf(line, sizeof line, "%s%-32s %8s %8s %8s\n", prefix.c_str(), "stage", "pictures", "p50 ms", "p95 ms");
  text << line;
  auto row = [&](const PictureTraceRow& r) {
    const std::string name = std::string(picture_stage_name(r.from)) + " -> " + picture_stage_name(r.to);
    snprintf(line, sizeof line, "%s%-32s %8zu %8.2f %8.2f\n", prefix.c_str(), name.c_str(), r.pictures, r.p50_ms,
             r.p95_ms);
    text << line;
  };
  for (const PictureTraceRow& r : t.rows) row(r);
  row(t.whole);
  // Cannot wrap below zero for a built table, since a picture is counted as captured before it can
  // count as presented.
  const size_t dropped = t.captured - t.presented;
  snprintf(line, sizeof line, "%snever presented: %zu of %zu captured (%.1f%%)", prefix.c_str(), dropped, t.captured,
           t.captured ? 100.0 * static_cast<double>(dropped) / static_cast<double>(t.captured) : 0.0);
  text << line;
  // Introduces the first stage that lost pictures; later ones follow a comma, and with no losses
  // the phrase never appears.
  const char* separator = "; last seen ";
  for (size_t s = 0; s < kPictureStages; ++s) {
    if (t.dropped_at[s] == 0) continue;
    snprintf(line, sizeof line, "%s%s %zu", separator, picture_stage_name(static_cast<PictureStage>(s)),
             t.dropped_at[s]);
    text << line;
    separator = ", ";
  }
  text << "\n";
  return text.str();
}

}  // namespace kelvaron
