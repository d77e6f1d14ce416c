// A name server for the tests (through set_name_lookup_for_tests) that answers
// chosen names with an address at once the first `fast` times and then holds
// every further lookup until release() or the object's end. What it shows: a
// caller that must not wait for a lookup does not.
#pragma once

#include <atomic>
#include <string>

namespace kvtest {

class SlowNames {
 public:
  // `name` resolves to `address`; lookups after the first `fast` ones hang.
  SlowNames(std::string name, std::string address, int fast);
  ~SlowNames();  // releases held lookups and restores the real name server
  SlowNames(const SlowNames&) = delete;
  SlowNames& operator=(const SlowNames&) = delete;

  // Lookups that are being held now.
  int held() const;
  void release();
};

}  // namespace kvtest
