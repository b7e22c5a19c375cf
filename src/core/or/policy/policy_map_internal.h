// Inside the address-policy module: shared by its files only.
#pragma once

#include <cstddef>

// Room for the text of any entry.
inline constexpr size_t POLICY_BUF_LEN = 72;

// Reports still-interned entries (at most ten listed) and empties the
// interning table; entries still referenced stay allocated, no longer
// canonical, and are freed by their last holder.
void policy_map_report_and_clear(void);
