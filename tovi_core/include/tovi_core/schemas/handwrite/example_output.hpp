#pragma once
// The example derived topic's output. It has only the postcard encoder.

#include "tovi_core/schemas/handwrite/example_output_records.hpp"
