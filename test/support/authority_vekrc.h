// Test helper: the configuration of a v3 directory authority on loopback
// that votes on a short schedule (by default a round every ten seconds,
// the shortest, from the first round on), for the process tests and test
// networks that run authorities. Header-only.
#pragma once

#include <filesystem>
#include <string>

// The vekrc lines of the authority NICKNAME with data directory DIR,
// ORPORT and DIRPORT on ADDRESS (inside 127.0.0.0/8), the network's
// DIR_AUTHORITY_LINES and then EXTRA (its logs, at least). A round lasts
// ROUND_SECONDS; a fifth of it each for posting the votes and for
// exchanging the signatures, so that a network of many daemons on a
// loaded machine can be given longer rounds to meet them.
inline std::string voting_authority_vekrc(
    const std::string &nickname, const std::filesystem::path &dir,
    int or_port, int dir_port, const std::string &dir_authority_lines,
    const std::string &extra, const std::string &address = "127.0.0.1",
    int round_seconds = 10) {
  const std::string round = std::to_string(round_seconds);
  const std::string delay = std::to_string(round_seconds / 5);
  return "DataDirectory " + dir.string() + "\n" + "Nickname " + nickname +
         "\n" + "TestingVekNetwork 1\n" + "AuthoritativeDirectory 1\n" +
         "V3AuthoritativeDirectory 1\n" + "ContactInfo " + nickname + " <" +
         nickname + "@example.invalid>\n" + "Address " + address + "\n" + "ORPort " + address + ":" +
         std::to_string(or_port) + "\n" + "DirPort " + address + ":" +
         std::to_string(dir_port) + "\n" +
         "SocksPort 0\n" + "AssumeReachable 1\n" +
         "V3AuthVotingInterval " + round + "\n" + "V3AuthVoteDelay " +
         delay + "\n" + "V3AuthDistDelay " + delay + "\n" +
         "TestingV3AuthInitialVotingInterval " + round + "\n" +
         "TestingV3AuthInitialVoteDelay " + delay + "\n" +
         "TestingV3AuthInitialDistDelay " + delay + "\n" +
         "TestingAuthDirTimeToLearnReachability 0\n" + dir_authority_lines +
         extra;
}
