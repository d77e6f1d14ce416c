// Client of the UDP bench that CTest starts on the Linux side
// (tests/fixtures/net/udp_lab.py): impairment relays between two UDP
// sockets, public-address servers and TCP meeting points, all on 127.0.0.1.
// Its control port comes from KELVARON_TEST_NET_DIR/ports.txt.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

class UdpLab {
 public:
  // False (with the reason) when the bench is not running.
  static bool available(std::string* why);

  // An impairment relay: datagrams to `a` leave from `b` towards whoever
  // last sent to `b`, and the other way round. `keys`: "drop=100 burst=3
  // dup=50 delay=5 jitter=20 seed=7" (see udp_lab.py).
  struct Pair {
    int id = 0;
    uint16_t a = 0;
    uint16_t b = 0;
  };
  static Pair pair(const std::string& keys = "");
  static bool set(int id, const std::string& keys);
  // "in", "out", "dropped", "duplicated", "unrouted", "kv03", "framed".
  static std::map<std::string, long> stats(int id);

  // A public-address server; "base=40000 step=4" or "silent=1".
  struct Reflector {
    int id = 0;
    uint16_t port = 0;
  };
  static Reflector reflector(const std::string& keys = "");
  // Queries received, per source port.
  static std::map<uint16_t, long> queries(int id);

  // A TCP meeting point: the first two connections to `port` are spliced.
  static Reflector tcp_pair();
  static bool kill(int id);
  static bool close(int id);

  // One command line; the words after "OK", or an empty list with *error set.
  static std::vector<std::string> command(const std::string& line, std::string* error = nullptr);
};

}  // namespace kvtest
