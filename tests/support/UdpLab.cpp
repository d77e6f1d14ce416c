/*
 * Talks to the UDP bench in lines of text, with a fresh TCP connection for each command. The typed
 * calls build a line such as PAIR or STATS; command() finds the port, sends the line, reads one
 * line back and splits it into words. The leading OK is dropped and the rest is read as ids, ports
 * or counts. No state is kept between calls, so the port file is read again each time.
 */
#include "support/UdpLab.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <sstream>

#include "core/base/Text.h"
#include "support/Loopback.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

uint16_t control_port(std::string* why) {
  const std::string dir = kelvaron::get_env("KELVARON_TEST_NET_DIR");
  if (dir.empty()) {
    if (why) *why = "KELVARON_TEST_NET_DIR is not set: run the tests through CTest, which starts the UDP bench";
    return 0;
  }
  // Wine shows the Unix root as drive Z:, so /tmp/net becomes Z:\tmp\net\ports.txt once the
  // slashes are turned.
  std::wstring path = L"Z:" + kelvaron::utf8_to_wide(dir) + L"\\ports.txt";
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a test for the line's start, and the prefix is 8 characters long:
    // udp_lab=5000 gives 5000. Text that is no number gives 0, which callers take as no bench.
    if (line.rfind("udp_lab=", 0) == 0) return static_cast<uint16_t>(std::atoi(line.c_str() + 8));
  }
  if (why) *why = "no udp_lab port in " + dir + "/ports.txt";
  return 0;
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace

bool UdpLab::available(std::string* why) { return control_port(why) != 0; }

std::vector<std::string> UdpLab::command(const std::string& line, std::string* error) {
  winsock_up();
  const uint16_t port = control_port(error);
  if (!port) return {};
  SOCKET s = connect_loopback(port);
  if (!s) {
    if (error) *error = "cannot reach the UDP bench";
    return {};
  }
  const std::string request = line + "\n";
  send(s, request.data(), static_cast<int>(request.size()), 0);
  // The bench answers between relaying the tests' traffic: on a loaded
  // machine that takes seconds, so the wait is a safety net only.
  std::string answer = recv_until(s, "\n", 30000);
  close_and_clear(s);
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  std::vector<std::string> words = words_of(answer);
  if (words.empty() || words[0] != "OK") {
    if (error) *error = "the UDP bench answered \"" + answer + "\" to \"" + line + "\"";
    return {};
  }
  // A bare OK leaves an empty list, just as a failure does. That is why set, kill and close judge
  // by the error text and not by the words.
  words.erase(words.begin());
  return words;
}

UdpLab::Pair UdpLab::pair(const std::string& keys) {
  const auto w = command("PAIR " + keys);
  Pair p;
  // An error or an unexpected number of words leaves the id and both ports at 0, which is how a
  // failure shows here.
  if (w.size() == 3) {
    p.id = std::atoi(w[0].c_str());
    p.a = static_cast<uint16_t>(std::atoi(w[1].c_str()));
    p.b = static_cast<uint16_t>(std::atoi(w[2].c_str()));
  }
  return p;
}

bool UdpLab::set(int id, const std::string& keys) {
  std::string error;
  command("SET " + std::to_string(id) + " " + keys, &error);
  return error.empty();
}

std::map<std::string, long> UdpLab::stats(int id) {
  std::map<std::string, long> out;
  for (const std::string& w : command("STATS " + std::to_string(id))) {
    const size_t eq = w.find('=');
    // "in=12" is stored as 12 under "in"; a word without an equals sign is skipped.
    if (eq != std::string::npos) out[w.substr(0, eq)] = std::atol(w.c_str() + eq + 1);
  }
  return out;
}

UdpLab::Reflector UdpLab::reflector(const std::string& keys) {
  const auto w = command("REFLECT " + keys);
  Reflector r;
  if (w.size() == 2) {
    r.id = std::atoi(w[0].c_str());
    r.port = static_cast<uint16_t>(std::atoi(w[1].c_str()));
  }
  return r;
}

std::map<uint16_t, long> UdpLab::queries(int id) {
  std::map<uint16_t, long> out;
  for (const std::string& w : command("COUNT " + std::to_string(id))) {
    const size_t colon = w.find(':');
    if (colon != std::string::npos) {
      // atoi stops at the colon, so "40000:3" gives port 40000 and a count of 3.
      out[static_cast<uint16_t>(std::atoi(w.c_str()))] = std::atol(w.c_str() + colon + 1);
    }
  }
  return out;
}

// Shares the Reflector type because this answer, too, is just an id and a port.
UdpLab::Reflector UdpLab::tcp_pair() {
  const auto w = command("TCPPAIR");
  Reflector r;
  if (w.size() == 2) {
    r.id = std::atoi(w[0].c_str());
    r.port = static_cast<uint16_t>(std::atoi(w[1].c_str()));
  }
  return r;
}

bool UdpLab::kill(int id) {
  std::string error;
  command("KILL " + std::to_string(id), &error);
  return error.empty();
}

bool UdpLab::close(int id) {
  std::string error;
  command("CLOSE " + std::to_string(id), &error);
  return error.empty();
}

}  // namespace kvtest
