#pragma once
// Umbrella header of the test fixtures.
#include "process.h"
#include "raw_server.h"
#include "temp_dir.h"
#include "tls_server.h"
