// The text that every Ed25519 signature of a router descriptor or an
// extra-info document covers first: the signature is over the SHA-256 of
// this prefix followed by the document up to and including
// "router-sig-ed25519 ". The descriptor writer and every reader use this
// one definition. Pure constant.
#pragma once

#include <string_view>

inline constexpr char ROUTER_DESC_ED_SIG_PREFIX[] =
    "vek-relay-document-ed25519-sig-v01";
static_assert(std::string_view(ROUTER_DESC_ED_SIG_PREFIX).size() == 34);
