// What the two kinds of test network (generated documents, or voted by
// authorities that run) share: files, private directories and each
// process's configuration.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/dirdocs/dirdocs_testnet.h"

// Writes TEXT to PATH, replacing it. False when it could not.
bool testnet_write_file(const std::filesystem::path &path,
                        const std::string &text);
// Makes DIR private (the daemon refuses group- or world-readable ones).
// "" or the problem.
std::string testnet_make_private_dir(const std::filesystem::path &dir);
// The logs of the process whose data directory is DATA_DIR: notice.log
// and info.log there, nothing scrubbed.
std::string testnet_log_vekrc(const std::filesystem::path &data_dir);
// Lines every process's vekrc starts with: its data directory, the test
// network, DIR_AUTHORITY_LINES, and its notice and info logs there.
std::string testnet_common_vekrc(const std::filesystem::path &data_dir,
                                 const std::string &dir_authority_lines);
// The vekrc of relay (or bridge) P. A VOTED relay publishes its
// descriptor, and an exit of it is open to every address.
std::string testnet_relay_vekrc(const dirdocs_testnet::process &p,
                                const std::string &dir_authority_lines,
                                bool voted);
// The vekrc of the onion service P: no SocksPort, its keys and hostname in
// DIR/hs, its virtual port 80 leading to 127.0.0.1:ONION_PORT.
std::string testnet_service_vekrc(const dirdocs_testnet::process &p,
                                  const std::string &dir_authority_lines,
                                  uint16_t onion_port);
// The vekrc of the client P; its SocksPort reports EXTENDED_ERRORS.
std::string testnet_client_vekrc(const dirdocs_testnet::process &p,
                                 const std::string &dir_authority_lines,
                                 bool extended_errors);
// The consensus parameters a network of RELAYS relays needs beside its
// request's ("NAME=VALUE" each): a relay takes its layer-two guards among
// the other relays, four by default, and a pass that finds too few warns
// each time; a small network asks for as many as there are others.
std::vector<std::string> testnet_shape_params(int relays);
// Makes the voted network REQ asks for (req.authorities > 0) into *OUT;
// the checks common to both kinds are done. "" or the problem.
std::string testnet_make_voted(const dirdocs_testnet_request &req,
                               dirdocs_testnet *out);
