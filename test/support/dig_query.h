// Test helper: one question to a DNS server on 127.0.0.1 asked with the
// stock dig (UDP, one try, a bounded wait) and the parts of its report the
// tests judge. Header-only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// What dig reported for one question.
struct dig_result_t {
  std::string status;  // NOERROR, NXDOMAIN, ... or "" when no reply
  bool ra = false;     // the recursion-available flag
  std::vector<std::string> answers;  // "TTL TYPE DATA" of each record
  std::string output;
};

// Whether dig can be run here.
inline bool dig_available() {
  return std::system("dig -v >/dev/null 2>&1") == 0;
}

// The word after PREFIX in TEXT ("" when PREFIX is missing).
inline std::string dig_word_after(const std::string &text,
                                  const std::string &prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos)
    return "";
  const size_t from = at + prefix.size();
  const size_t end = text.find_first_of(" ,;\n", from);
  return text.substr(from, end == std::string::npos ? end : end - from);
}

// Asks the server on PORT the QUESTION (dig's own words, "NAME TYPE" or
// "-x ADDRESS"), waiting at most WAIT_SECONDS for the reply.
inline dig_result_t dig(int port, const std::string &question,
                        int wait_seconds = 3) {
  dig_result_t r;
  const std::string cmd = "dig +notcp +time=" + std::to_string(wait_seconds) +
                          " +tries=1 @127.0.0.1 -p " + std::to_string(port) +
                          " " + question + " 2>&1";
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
      r.output += buf;
    pclose(p);
  }
  r.status = dig_word_after(r.output, "status: ");
  const size_t flags = r.output.find(";; flags:");
  if (flags != std::string::npos) {
    const std::string words =
        r.output.substr(flags, r.output.find(';', flags + 9) - flags);
    r.ra = (words + " ").find(" ra ") != std::string::npos;
  }
  const size_t at = r.output.find(";; ANSWER SECTION:");
  if (at != std::string::npos) {
    std::istringstream lines(r.output.substr(at));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty()) {
      std::istringstream fields(line);
      std::string owner, ttl, cls, type, data;
      if (fields >> owner >> ttl >> cls >> type >> data)
        r.answers.push_back(ttl + " " + type + " " + data);
    }
  }
  return r;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int free_udp_port() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  int port = 0;
  if (s >= 0 &&
      bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
    port = ntohs(sin.sin_port);
  if (s >= 0)
    close(s);
  return port;
}
