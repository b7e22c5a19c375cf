// Test helper: the configuration of a v3 directory authority on loopback
// that votes on the shortest schedule (a round every ten seconds, from
// the first round on), for the process tests and test networks that run
// authorities. Header-only.
#pragma once

#include <filesystem>
#include <string>

// The vekrc lines of the authority NICKNAME with data directory DIR,
// ORPORT and DIRPORT on ADDRESS (inside 127.0.0.0/8), the network's
// DIR_AUTHORITY_LINES and then EXTRA (its logs, at least).
inline std::string voting_authority_vekrc(
    const std::string &nickname, const std::filesystem::path &dir,
    int or_port, int dir_port, const std::string &dir_authority_lines,
    const std::string &extra, const std::string &address = "127.0.0.1") {
  return "DataDirectory " + dir.string() + "\n" + "Nickname " + nickname +
         "\n" + "TestingVekNetwork 1\n" + "AuthoritativeDirectory 1\n" +
         "V3AuthoritativeDirectory 1\n" + "ContactInfo " + nickname + " <" +
         nickname + "@example.invalid>\n" + "Address " + address + "\n" + "ORPort " + address + ":" +
         std::to_string(or_port) + "\n" + "DirPort " + address + ":" +
         std::to_string(dir_port) + "\n" +
         "SocksPort 0\n" + "AssumeReachable 1\n" +
         "V3AuthVotingInterval 10\n" + "V3AuthVoteDelay 2\n" +
         "V3AuthDistDelay 2\n" + "TestingV3AuthInitialVotingInterval 10\n" +
         "TestingV3AuthInitialVoteDelay 2\n" +
         "TestingV3AuthInitialDistDelay 2\n" +
         "TestingAuthDirTimeToLearnReachability 0\n" + dir_authority_lines +
         extra;
}
