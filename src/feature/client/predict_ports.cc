#include "feature/client/predict_ports.h"

// Nothing reads predictions before circuits are built ahead of demand.
void predicted_ports_init(void) {}
