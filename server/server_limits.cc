/*
 * Defines the one server_limits object, holding the header's defaults until changed.
 */
#include "server/server_limits.h"

ServerLimits server_limits;
