// Inside lib/confmgt: builds the operation records of the built-in types,
// which differ only in the few operations each one has.
#pragma once

#include "lib/confmgt/var_type_def_st.h"

// A type whose values are single texts; copy and equality may fall back
// on encode and parse (typedvar.h).
constexpr var_type_fns_t text_type_fns(
    decltype(var_type_fns_t::parse) parse,
    decltype(var_type_fns_t::encode) encode,
    decltype(var_type_fns_t::clear) clear,
    decltype(var_type_fns_t::ok) ok = nullptr,
    decltype(var_type_fns_t::eq) eq = nullptr,
    decltype(var_type_fns_t::copy) copy = nullptr) {
  var_type_fns_t fns{};
  fns.parse = parse;
  fns.encode = encode;
  fns.clear = clear;
  fns.ok = ok;
  fns.eq = eq;
  fns.copy = copy;
  return fns;
}
