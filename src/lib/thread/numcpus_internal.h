// Inside compute_num_cpus: the source of the raw CPU counts, replaceable so
// that tests can present machines they do not run on.
#pragma once

// Stores the configured and the online CPU count (negative on error).
using cpu_count_reader_t = void (*)(long *configured, long *online);

// Replaces the reader (NULL restores sysconf) and forgets the cached count.
void numcpus_set_reader_for_testing(cpu_count_reader_t reader);
