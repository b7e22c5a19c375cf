// Test helper: one daemon serving controllers on loopback (network
// disabled, its own authority line, a TCP and a local control port, the
// ports file), and controller sessions against it run by
// control_session.py. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace control_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string shell_quote(const std::string &s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One daemon with the control settings EXTRA.
class control_daemon {
 public:
  control_daemon(temp_dir &scratch, const std::string &name,
                 const std::string &extra)
      : dir_(scratch.sub(name)), data_(dir_ / "data"),
        ports_file_(dir_ / "control-ports") {
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    std::ofstream(dir_ / "vekrc")
        << "DataDirectory " << data_.string() << "\n"
        << "SocksPort 0\nDisableNetwork 1\nLog info stdout\n"
        << "DirAuthority local orport=1 no-v2 v3ident="
        << std::string(40, 'A') << " 127.0.0.1:2 " << std::string(40, 'B')
        << "\n"
        << "ControlPort 127.0.0.1:auto\n"
        << "ControlSocket " << (data_ / "control.sock").string() << "\n"
        << "ControlPortWriteToFile " << ports_file_.string() << "\n"
        << extra;
  }
  // Starts it and waits for the ports file.
  void start(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-f", (dir_ / "vekrc").string()};
    args.insert(args.end(), more.begin(), more.end());
    vek_ = std::make_unique<vek_process>(dir_, args, "vek.log");
    // The file is written a line at a time: the local port's is last.
    ASSERT_TRUE(wait_until(
        "the control ports file",
        [&] { return ports().find("UNIX_PORT=") != std::string::npos; }, 30s))
        << vek_->log();
  }
  std::string ports() const { return slurp_file(ports_file_); }
  // "127.0.0.1:PORT" from the ports file.
  std::string tcp_address() const {
    const std::string text = ports();
    const size_t at = text.find("PORT=127.0.0.1:");
    if (at == std::string::npos)
      return "";
    return text.substr(at + 5, text.find('\n', at) - at - 5);
  }
  std::string unix_address() const {
    return "unix:" + (data_ / "control.sock").string();
  }
  fs::path cookie_file() const { return data_ / "control_auth_cookie"; }
  // The transcript of a controller session running STEPS (see
  // control_session.py) against ADDRESS.
  std::string session(const std::string &address,
                      const std::vector<std::string> &steps) const {
    const char *source = getenv("VEK_SOURCE_DIR");
    std::string cmd = "python3 " +
                      shell_quote(std::string(source ? source : ".") +
                                  "/test/feature/control/control_session.py") +
                      " " + shell_quote(address);
    for (const std::string &s : steps)
      cmd += " " + shell_quote(s);
    int status = 0;
    std::string out = run_output(cmd + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return out;
  }
  std::string tcp_session(const std::vector<std::string> &steps) const {
    return session(tcp_address(), steps);
  }
  fs::path dir() const { return dir_; }
  vek_process &process() { return *vek_; }
  std::string log() const { return vek_->log(); }

 private:
  fs::path dir_, data_, ports_file_;
  std::unique_ptr<vek_process> vek_;
};

}  // namespace control_test
