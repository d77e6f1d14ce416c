/*
 * Reads single members of a JSON value. Each getter finds its member through member(), which gives
 * null for a missing key or a value that is not an object, and then checks the stored type before
 * converting, so a mismatch ends in the default and not in an exception.
 */
#include "core/base/JsonGet.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kelvaron {

namespace {

// The pointer refers into the document itself and holds only while that is unchanged.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Converting a double outside the target's range is undefined behaviour in
// C++, so out-of-range values are clamped first.
template <typename T>
T truncate_double(double d) {
  // NaN fails both comparisons below and would reach the cast, so it is handled first.
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The largest int64_t becomes 2^63 as a double, one more than the type holds, so equality must
  // clamp too. For int, 3e9 gives 2147483647 and -2.7 gives -2.
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

}  // namespace

int json_get_int(const nlohmann::json& value, std::string_view key, int fallback) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr) return fallback;
  switch (m->type()) {
    case nlohmann::json::value_t::boolean:
      return m->get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer:
      // 4294967298 gives 2 and 4294967295 gives -1.
      return static_cast<int>(static_cast<uint32_t>(m->get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<int>(static_cast<uint32_t>(m->get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return truncate_double<int>(m->get<double>());
    default:
      return fallback;
  }
}

int64_t json_get_i64(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr) return 0;
  switch (m->type()) {
    case nlohmann::json::value_t::number_integer:
      return m->get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      // A value above the signed range comes out negative: 18446744073709551615 gives -1.
      return static_cast<int64_t>(m->get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return truncate_double<int64_t>(m->get<double>());
    // Booleans end here too, unlike in json_get_int.
    default:
      return 0;
  }
}

std::string json_get_string(const nlohmann::json& value, std::string_view key, const std::string& fallback) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return fallback;
  return m->get_ref<const std::string&>();
}

bool json_get_bool(const nlohmann::json& value, std::string_view key, bool fallback) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_boolean()) return fallback;
  return m->get<bool>();
}

}  // namespace kelvaron
