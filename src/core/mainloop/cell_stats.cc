/*
 * Defines the process-wide cell and byte counters, which start at zero and are changed directly by
 * other code through the header's extern declarations.
 */
#include "core/mainloop/cell_stats.h"

uint64_t stats_n_padding_cells_processed = 0;
uint64_t stats_n_create_cells_processed = 0;
uint64_t stats_n_created_cells_processed = 0;
uint64_t stats_n_relay_cells_processed = 0;
uint64_t stats_n_relay_cells_relayed = 0;
uint64_t stats_n_relay_cells_delivered = 0;
uint64_t stats_n_destroy_cells_processed = 0;
uint64_t stats_n_data_cells_packaged = 0;
uint64_t stats_n_data_bytes_packaged = 0;
uint64_t stats_n_data_cells_received = 0;
uint64_t stats_n_data_bytes_received = 0;
