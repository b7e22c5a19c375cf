// English day and month abbreviations shared by the time formatters and
// parsers; fixed, whatever the locale.
#pragma once

inline constexpr const char *WEEKDAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed",
                                                 "Thu", "Fri", "Sat"};
inline constexpr const char *MONTH_NAMES[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
